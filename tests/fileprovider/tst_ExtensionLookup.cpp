// The extension's look-up of an item by its identifier, called directly against the test server:
// what it finds and what it asks when the item was known as a file or a folder before.
#include "ExtensionTestState.h"
#include "ServerApiHarness.h"

#include "fileprovider/ExtensionState.h"
#include "fileprovider/FileProviderExtension.h"

#include "common/BKHCache.h"
#include "common/Session.h"
#include "platform/core/SettingsStore.h"

#include <QDir>
#include <QtTest>

namespace {

const QString identifier = QStringLiteral("Share\\doc.txt");

struct Found {
    fp::ItemPtr item;
    std::optional<fp::Error> error;
};

Found lookUp(FileProviderExtension& extension)
{
    Found found;
    extension.item(identifier, {}, [&](const fp::ItemPtr& item, const std::optional<fp::Error>& error) {
        found = {item, error};
    });
    return found;
}

QStringList askedPaths(TestServer& server)
{
    QStringList paths;
    for (const auto& request : server.requests())
        paths.append(request.path.section(QLatin1Char('/'), -1));
    return paths;
}

} // namespace

class tst_ExtensionLookup : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { useServerApiTestEnvironment(); }

    void init() { resetExtensionState(); }

    // A file looked up before is asked for as a file alone while it stays one; a folder, a missing
    // name or a file never seen are still found as the server has them.
    void knownItems_data()
    {
        QTest::addColumn<QString>("before");   // "file", "folder" or "" (never looked up)
        QTest::addColumn<QString>("now");      // "file", "folder" or "" (gone)
        QTest::addColumn<bool>("missingAsRecord");
        QTest::addColumn<QStringList>("asked");
        const QString info = QStringLiteral("GetFileInfo");
        const QString folder = QStringLiteral("GetDirectoryInfo");
        QTest::newRow("known file, still a file") << "file" << "file" << true << QStringList{info};
        QTest::newRow("known file, now a folder") << "file" << "folder" << true << QStringList{info, folder};
        QTest::newRow("known file, gone") << "file" << "" << true << QStringList{info, folder};
        QTest::newRow("known file, gone, missing answered as an error") << "file" << "" << false << QStringList{info, folder};
        QTest::newRow("known folder, now a file") << "folder" << "file" << true << QStringList{folder, info};
        QTest::newRow("never looked up, a file") << "" << "file" << true << QStringList{folder, info};
    }

    void knownItems()
    {
        QFETCH(QString, before);
        QFETCH(QString, now);
        QFETCH(bool, missingAsRecord);
        QFETCH(QStringList, asked);
        ServerApiHarness harness(QStringLiteral("6.0.0.0"), missingAsRecord);
        QVERIFY(harness.isReady());
        platform::SettingsStore store = platform::SettingsStore::appGroup();
        QVERIFY(store.set(SharedKey::server, harness.server().baseUrl().toString()));
        auto extension = std::make_shared<FileProviderExtension>(fp::Domain{QStringLiteral("d"), QStringLiteral("d")}, nullptr);
        QVERIFY(extension->remoteFS());
        const auto make = [&](const QString& kind) {
            const QString path = harness.rootPath() + QStringLiteral("/Share/doc.txt");
            QFile::remove(path);
            QDir(path).removeRecursively();
            if (kind == QLatin1String("file"))
                harness.writeFile(QStringLiteral("Share/doc.txt"), "saved");
            else if (kind == QLatin1String("folder"))
                harness.makeFolder(QStringLiteral("Share/doc.txt"));
        };
        if (!before.isEmpty()) {
            make(before);
            QVERIFY(lookUp(*extension).item);
        }
        make(now);
        harness.server().clearRequests();
        const Found found = lookUp(*extension);
        QCOMPARE(askedPaths(harness.server()), asked);
        if (now.isEmpty()) {
            QVERIFY(!found.item);
            QVERIFY(found.error && found.error->isNoSuchItem());
            return;
        }
        QVERIFY(found.item);
        QCOMPARE(found.item->isFolder(), now == QLatin1String("folder"));
        if (!found.item->isFolder())
            QCOMPARE(found.item->documentSize().value_or(0), quint64(5));
    }
};

QTEST_GUILESS_MAIN(tst_ExtensionLookup)
#include "tst_ExtensionLookup.moc"
