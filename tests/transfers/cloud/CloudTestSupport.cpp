#include "CloudTestSupport.h"

#include "common/BKHAPIClient.h"
#include "common/BKHRemoteFS.h"
#include "common/ServerAPI.h"
#include "common/Session.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

CloudTestServer::CloudTestServer() = default;

CloudTestServer::~CloudTestServer()
{
    if (m_server)
        m_server->stop();
}

bool CloudTestServer::start()
{
    if (!m_root.isValid())
        return false;
    TestServer::Options options;
    options.root = m_root.path();
    m_server = std::make_unique<TestServer>(options);
    if (!m_server->start())
        return false;
    Session::setServerURL(m_server->baseUrl().toString());
    Session::setToken(options.token);
    Session::setRoutedSessionId(options.token);
    return true;
}

QString CloudTestServer::local(const QString& serverPath) const
{
    return m_server->localPath(serverPath);
}

bool CloudTestServer::makeFolder(const QString& serverPath) const
{
    return QDir().mkpath(local(serverPath));
}

std::shared_ptr<ServerAPI> CloudTestServer::serverApi() const
{
    const auto client = BKHAPIClient::fromSession();
    return std::make_shared<ServerAPI>(BKHRemoteFS::create(*client));
}

bool writeRandomFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
        const qint64 part = std::min<qint64>(left, chunk.size());
        if (file.write(chunk.constData(), part) != part)
            return false;
        left -= part;
    }
    return true;
}

QByteArray fileDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

QByteArray digest(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

void observe(const std::shared_ptr<UploaderProtocol>& uploader, const std::shared_ptr<UploadOutcome>& outcome)
{
    uploader->setProgress([outcome](double fraction) { outcome->progress.append(fraction); });
    uploader->setFinished([outcome](bool error, bool retry, const QString& message) {
        ++outcome->finishedCount;
        outcome->error = error;
        outcome->retry = retry;
        outcome->message = message;
    });
}

UploadOutcome runUpload(const std::shared_ptr<UploaderProtocol>& uploader, int timeoutMs)
{
    const auto outcome = std::make_shared<UploadOutcome>();
    observe(uploader, outcome);
    uploader->start();
    (void)QTest::qWaitFor([&] { return outcome->finishedCount > 0; }, timeoutMs);
    // A second end report would come right behind the first.
    QTest::qWait(100);
    return *outcome;
}
