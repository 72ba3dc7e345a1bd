// A save handed to the extension directly, against the test server: what the item cache holds
// while the upload is still on its way, and how the request ends.
#include "ServerApiHarness.h"

#include "fileprovider/ExtensionState.h"
#include "fileprovider/FileProviderExtension.h"
#include "fileprovider/FileProviderItem.h"

#include "common/BKHCache.h"
#include "common/Session.h"
#include "platform/core/SettingsStore.h"
#include "platform/fileprovider/TemplateItem.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>

namespace {

const QString identifier = QStringLiteral("Share\\notes.txt");
const QString blockEndpoint = QStringLiteral("/api/v1/file/WriteFile5");
const QDateTime serverDate(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC);
const QDateTime savedDate(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);

struct Completions {
    std::mutex mutex;
    int count = 0;
    fp::ItemPtr item;
    fp::ItemFields pending = 0;
    std::optional<fp::Error> error;

    static fp::ModifyCompletion callback(const std::shared_ptr<Completions>& into)
    {
        return [into](const fp::ItemPtr& done, fp::ItemFields stillPending, bool, const std::optional<fp::Error>& failure) {
            std::lock_guard lock(into->mutex);
            ++into->count;
            into->item = done;
            into->pending = stillPending;
            into->error = failure;
        };
    }
    int seen()
    {
        std::lock_guard lock(mutex);
        return count;
    }
};

std::optional<QDateTime> cachedChangeDate()
{
    const auto cached = ExtensionState::cachedItem(identifier);
    if (!cached || !cached->remoteItem)
        return std::nullopt;
    return cached->remoteItem->changedAt;
}

} // namespace

class tst_ExtensionModify : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { useServerApiTestEnvironment(); }

    void init()
    {
        ExtensionState::instance().reset();
        for (const QString& key : sharedCache().keys())
            sharedCache().removeObject(key);
    }

    // The date the saved copy carries is the cached item's change date from the moment the upload
    // starts; the item the host already holds is never changed under it.
    void saveDatesTheCachedItemBeforeTheUpload_data()
    {
        QTest::addColumn<bool>("cachedFirst");
        QTest::addColumn<bool>("dated");
        QTest::addColumn<fp::ItemFields>("fields");
        QTest::addColumn<QDateTime>("cachedDuringUpload"); // invalid: nothing cached

        const fp::ItemFields both = fp::ItemField::contents | fp::ItemField::contentModificationDate;
        QTest::newRow("cached, dated save") << true << true << both << savedDate;
        QTest::newRow("cached, dated, contents alone") << true << true << fp::ItemFields(fp::ItemField::contents) << savedDate;
        QTest::newRow("cached, save without a date") << true << false << both << serverDate;
        QTest::newRow("nothing cached") << false << true << both << QDateTime();
    }

    void saveDatesTheCachedItemBeforeTheUpload()
    {
        QFETCH(bool, cachedFirst);
        QFETCH(bool, dated);
        QFETCH(fp::ItemFields, fields);
        QFETCH(QDateTime, cachedDuringUpload);

        ServerApiHarness harness;
        QVERIFY(harness.isReady());
        harness.writeFile(QStringLiteral("Share/notes.txt"), "old contents");
        {
            QFile file(harness.rootPath() + QStringLiteral("/Share/notes.txt"));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(serverDate, QFileDevice::FileModificationTime));
        }
        platform::SettingsStore store = platform::SettingsStore::appGroup();
        QVERIFY(store.set({{SharedKey::server, harness.server().baseUrl().toString()},
                           {SharedKey::apiToken, harness.token()}}));
        auto extension = std::make_shared<FileProviderExtension>(fp::Domain{QStringLiteral("d"), QStringLiteral("d")},
                                                                 nullptr);
        QVERIFY(extension->remoteFS());

        fp::ItemPtr held;
        if (cachedFirst) {
            extension->item(identifier, {}, [&](const fp::ItemPtr& found, const std::optional<fp::Error>&) { held = found; });
            QVERIFY(held);
            QCOMPARE(held->contentModificationDate(), std::optional<QDateTime>(serverDate));
            QCOMPARE(cachedChangeDate(), std::optional<QDateTime>(serverDate));
        }
        const fp::ItemVersion heldVersion = held ? held->itemVersion() : fp::ItemVersion();

        QTemporaryDir local;
        const QString contents = local.filePath(QStringLiteral("notes.txt"));
        {
            QFile file(contents);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("new contents");
        }
        auto saved = std::make_shared<fp::TemplateItem>();
        saved->identifier = identifier;
        saved->parent = QStringLiteral("Share");
        saved->name = QStringLiteral("notes.txt");
        saved->size = 12;
        if (dated)
            saved->modified = savedDate;

        TestServer::Fault hang;
        hang.endpoint = blockEndpoint;
        hang.hang = true;
        const int hangId = harness.server().addFault(hang);
        // Outlives this function, as the upload may.
        const auto completions = std::make_shared<Completions>();
        const auto progress = extension->modifyItem(saved, {}, fields, contents, 0, {}, Completions::callback(completions));
        QVERIFY(progress);
        // A failed check leaves no upload behind for the next row.
        const auto ended = qScopeGuard([&] {
            if (completions->seen())
                return;
            progress->cancel();
            harness.server().releaseHangs();
            QTest::qWaitFor([&] { return completions->seen() > 0; }, 30000);
        });
        // The upload is under way and held: its block request reached the server and got no answer.
        QTRY_VERIFY_WITH_TIMEOUT(harness.server().faultHits(hangId) >= 1, 20000);
        QCOMPARE(completions->seen(), 0);

        const auto cached = ExtensionState::cachedItem(identifier);
        if (!cachedDuringUpload.isValid()) {
            QVERIFY(!cached);
        } else {
            QVERIFY(cached);
            QCOMPARE(cachedChangeDate(), std::optional<QDateTime>(cachedDuringUpload));
            QCOMPARE(cached->contentModificationDate(), std::optional<QDateTime>(cachedDuringUpload));
            QCOMPARE(cached->itemVersion() == heldVersion, cachedDuringUpload == serverDate);
            // A copy took the old item's place: the one handed out before still says what it said.
            QCOMPARE(held->contentModificationDate(), std::optional<QDateTime>(serverDate));
            QCOMPARE(held->itemVersion(), heldVersion);
        }

        // The upload goes on and ends once.
        harness.server().removeFault(hangId);
        harness.server().releaseHangs();
        QTRY_COMPARE_WITH_TIMEOUT(completions->seen(), 1, 60000);
        QCOMPARE(progress->completedUnitCount(), 1);
        QTest::qWait(200);
        QCOMPARE(completions->seen(), 1);
        std::lock_guard lock(completions->mutex);
        QVERIFY2(!completions->error, qPrintable(completions->error ? completions->error->text() : QString()));
        QCOMPARE(completions->item, fp::ItemPtr(saved));
        QCOMPARE(completions->pending, fields & ~fp::ItemFields(fp::ItemField::contents));
        QCOMPARE(harness.readFile(QStringLiteral("Share/notes.txt")), QByteArray("new contents"));
    }
};

QTEST_GUILESS_MAIN(tst_ExtensionModify)
#include "tst_ExtensionModify.moc"
