#include "CloudTestSupport.h"

#include "common/BKHShare.h"
#include "common/ServerAPI.h"
#include "common/Session.h"
#include "platform/core/Queues.h"
#include "platform/core/SettingsStore.h"
#include "transfers/DirectUploader.h"
#include "transfers/Uploader.h"
#include "transfers/Uploader5.h"
#include "transfers/UploaderChoice.h"

#include <QtTest>

namespace {

BKHShare share(const QString& path, std::optional<bool> storage = std::nullopt)
{
    BKHShare made;
    made.sharePath = path;
    made.isStorageAPI = storage;
    return made;
}

void saveShares(const QList<BKHShare>& shares)
{
    QVERIFY(platform::SettingsStore::appGroup().set(SharedKey::bkhShares, BKHShare::encodeList(shares)));
}

void saveServerVersion(const QString& text)
{
    platform::SettingsStore store = platform::SettingsStore::appGroup();
    if (text.isEmpty())
        QVERIFY(store.remove(SharedKey::serverVersion));
    else
        QVERIFY(store.set(SharedKey::serverVersion, text));
}

QStringList pathsAsked(TestServer& server, const QString& endpoint)
{
    QStringList paths;
    for (const auto& request : server.requests(endpoint))
        paths.append(request.query.value(QStringLiteral("path"), request.query.value(QStringLiteral("Path"))));
    return paths;
}

} // namespace

class TestUploaderChoice : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CloudTestServer> m_cloud;
    QTemporaryDir m_localDir;

private slots:
    void init()
    {
        Session::resetForTesting();
        m_cloud = std::make_unique<CloudTestServer>();
        QVERIFY(m_cloud->start());
        QVERIFY(m_localDir.isValid());
        for (const QString folder : {"/Cloud/Dir", "/Drive/Dir", "/Plain/Dir", "/Share/Dir"})
            QVERIFY(m_cloud->makeFolder(folder));
        TestServer& server = m_cloud->server();
        server.setFixture(QStringLiteral("/Cloud"), QStringLiteral("ProviderType"), QStringLiteral("AzureFileShare"));
        server.setFixture(QStringLiteral("/Drive"), QStringLiteral("ProviderType"), QStringLiteral("OneDrive"));
        saveShares({share(QStringLiteral("Cloud"), true), share(QStringLiteral("Drive")), share(QStringLiteral("Plain"))});
    }

    void cleanup()
    {
        m_cloud.reset();
    }

    void decisionTable_data()
    {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QString>("session");
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("canCreate"); // -1: the folder record has no such key
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("provider");

        const QString slashed = QStringLiteral("/Cloud/Dir/a.txt");
        const QString server = QStringLiteral("Cloud\\Dir\\a.txt");
        QTest::newRow("saved 6.4.0.0: no cloud branch")
            << "6.4.0.0" << "6.4.0.0" << slashed << qint64(3000000) << 1 << "WriteFile5" << slashed << "";
        QTest::newRow("saved 6.4.0.1, large file: direct")
            << "6.4.0.1" << "6.4.0.1" << slashed << qint64(3000000) << 1 << "direct" << server << "AzureFileShare";
        QTest::newRow("at the threshold: WriteFile6")
            << "6.4.0.1" << "6.4.0.1" << slashed << qint64(2076672) << 1 << "WriteFile6" << server << "";
        QTest::newRow("one byte above: direct")
            << "6.5.0.0" << "6.5.0.0" << slashed << qint64(2076673) << 1 << "direct" << server << "AzureFileShare";
        QTest::newRow("no upload sessions: WriteFile6")
            << "7.0.0.0" << "7.0.0.0" << slashed << qint64(3000000) << 0 << "WriteFile6" << server << "";
        QTest::newRow("flag absent: WriteFile6")
            << "7.0.0.0" << "7.0.0.0" << slashed << qint64(3000000) << -1 << "WriteFile6" << server << "";
        QTest::newRow("parent missing: WriteFile6")
            << "7.0.0.0" << "7.0.0.0" << "/Cloud/Missing/a.txt" << qint64(3000000) << 1 << "WriteFile6"
            << "Cloud\\Missing\\a.txt" << "";
        QTest::newRow("OneDrive by the server's folder information")
            << "7.0.0.0" << "7.0.0.0" << "/Drive/Dir/a.txt" << qint64(3000000) << 1 << "direct" << "Drive\\Dir\\a.txt"
            << "OneDrive";
        QTest::newRow("backslash path kept")
            << "7.0.0.0" << "7.0.0.0" << server << qint64(3000000) << 1 << "direct" << server << "AzureFileShare";
        QTest::newRow("not cloud, no session version: legacy")
            << "7.0.0.0" << "" << "/Plain/Dir/a.txt" << qint64(3000000) << 1 << "legacy" << "/Plain/Dir/a.txt" << "";
        QTest::newRow("not cloud, 6.3.1.0: legacy")
            << "7.0.0.0" << "6.3.1.0" << "/Plain/Dir/a.txt" << qint64(3000000) << 1 << "legacy" << "/Plain/Dir/a.txt" << "";
        QTest::newRow("not cloud, 6.3.1.1: WriteFile5")
            << "7.0.0.0" << "6.3.1.1" << "/Plain/Dir/a.txt" << qint64(3000000) << 1 << "WriteFile5" << "/Plain/Dir/a.txt" << "";
        QTest::newRow("nothing saved: the session decides")
            << "" << "7.0.0.0" << slashed << qint64(3000000) << 1 << "WriteFile5" << slashed << "";
        QTest::newRow("saved text no version: the session decides")
            << "latest" << "6.0.0.0" << slashed << qint64(3000000) << 1 << "legacy" << slashed << "";
    }

    void decisionTable()
    {
        QFETCH(QString, saved);
        QFETCH(QString, session);
        QFETCH(QString, path);
        QFETCH(qint64, size);
        QFETCH(int, canCreate);
        QFETCH(QString, kind);
        QFETCH(QString, target);
        QFETCH(QString, provider);

        saveServerVersion(saved);
        Session::setServerVersion(session.isEmpty() ? std::nullopt : Version::fromString(session));
        TestServer& server = m_cloud->server();
        for (const QString folder : {"/Cloud/Dir", "/Drive/Dir"}) {
            server.setFixture(folder, QStringLiteral("CanCreateUploadSession"),
                              canCreate < 0 ? QJsonValue() : QJsonValue(canCreate == 1));
        }
        const QString local = m_localDir.filePath(QStringLiteral("a.txt"));
        QVERIFY(writeRandomFile(local, size));

        const auto uploader = createUploader(m_cloud->serverApi(), path, local, UploadOption::keep);
        QVERIFY(uploader);
        QCOMPARE(uploader->serverFilePath(), std::optional<QString>(target));
        QCOMPARE(uploader->localFilePath(), std::optional<QString>(local));
        QCOMPARE(uploader->state(), UploaderState::stopped);
        QVERIFY(!uploader->createFolder());
        QCOMPARE(uploader->option(), UploadOption::keep);

        if (kind == QLatin1String("direct")) {
            const auto direct = std::dynamic_pointer_cast<DirectUploader>(uploader);
            QVERIFY(direct);
            QCOMPARE(direct->provider(), provider);
        } else if (kind == QLatin1String("legacy")) {
            QVERIFY(std::dynamic_pointer_cast<Uploader>(uploader));
        } else {
            const auto blocks = std::dynamic_pointer_cast<Uploader5>(uploader);
            QVERIFY(blocks);
            QCOMPARE(blocks->method(), kind == QLatin1String("WriteFile6") ? WriteFileMethod::writeFile6
                                                                            : WriteFileMethod::writeFile5);
            QVERIFY(blocks->allowMultiThreads());
        }
        const auto queue = sharedUploadQueue();
        QCOMPARE(queue->maxConcurrentOperationCount(), 5);
        QCOMPARE(queue->priority(), platform::Priority::UserInitiated);
    }

    void shareNamesAndParentLookup_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("shareNames");
        QTest::addColumn<QString>("parent");
        QTest::newRow("slashes") << "/Share/Dir/a.txt" << QStringList{"Share\\Dir\\a.txt", "Share", "Dir"} << "Share\\Dir";
        QTest::newRow("backslashes") << "Share\\Dir\\a.txt" << QStringList{"Share", "Share\\Dir\\a.txt"} << "Share\\Dir";
    }

    void shareNamesAndParentLookup()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, shareNames);
        QFETCH(QString, parent);
        // Every name the choice may test is a share the server has to be asked about.
        saveShares({share(QStringLiteral("Share/Dir/a.txt")), share(QStringLiteral("Share\\Dir\\a.txt")),
                    share(QStringLiteral("Share")), share(QStringLiteral("Dir"))});
        saveServerVersion(QStringLiteral("7.0.0.0"));
        TestServer& server = m_cloud->server();
        server.setFixture(QStringLiteral("/Share"), QStringLiteral("ProviderType"), QStringLiteral("SharePoint"));
        server.setFixture(QStringLiteral("/Share/Dir"), QStringLiteral("CanCreateUploadSession"), true);
        const QString local = m_localDir.filePath(QStringLiteral("a.txt"));
        QVERIFY(writeRandomFile(local, 3000000));
        server.clearRequests();

        const auto uploader = createUploader(m_cloud->serverApi(), path, local, UploadOption::overwrite);
        QCOMPARE(pathsAsked(server, QStringLiteral("/api/v1/folder/GetDirectoryInfo")), shareNames);
        QCOMPARE(pathsAsked(server, QStringLiteral("/api/v1/file/GetFileInfo")), QStringList{parent});
        const auto direct = std::dynamic_pointer_cast<DirectUploader>(uploader);
        QVERIFY(direct);
        QCOMPARE(direct->serverFilePath(), std::optional<QString>(QStringLiteral("Share\\Dir\\a.txt")));
        QCOMPARE(direct->provider(), QStringLiteral("SharePoint"));
    }
};

QTEST_GUILESS_MAIN(TestUploaderChoice)
#include "tst_UploaderChoice.moc"
