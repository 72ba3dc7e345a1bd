#include "TransferHarness.h"

#include "common/BKHAPIClient.h"
#include "common/BKHRemoteFS.h"
#include "common/Preferences.h"
#include "common/ServerAPI.h"
#include "common/Session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

std::function<void(bool, bool, const QString&)> Reports::finishedCallback()
{
    return [self = shared_from_this()](bool error, bool retry, const QString& message) {
        if (self->atEnd)
            self->atEnd();
        self->finished.append({error, retry, message});
    };
}

std::function<void(double)> Reports::progressCallback()
{
    return [self = shared_from_this()](double fraction) { self->progress.append(fraction); };
}

TransferHarness::TransferHarness(bool missingFileAsRecord, bool linuxFolder)
{
    TestServer::Options options;
    options.root = m_root.path();
    options.missingFileAsRecord = missingFileAsRecord;
    options.caseSensitive = linuxFolder;
    options.refuseWindowsNames = !linuxFolder;
    m_server = std::make_unique<TestServer>(options);
    QDir().mkpath(m_root.filePath(QStringLiteral("Share")));
    m_ready = m_root.isValid() && m_local.isValid() && m_server->start();
    if (m_ready) {
        Session::setServerURL(m_server->baseUrl().toString());
        Session::setToken(options.token);
    }
}

TransferHarness::~TransferHarness()
{
    m_server->stop();
}

std::shared_ptr<ServerAPI> TransferHarness::serverApi() const
{
    const BKHAPIClient client(m_server->baseUrl(), Session::token());
    return std::make_shared<ServerAPI>(BKHRemoteFS::create(client));
}

QString TransferHarness::serverLocal(const QString& serverPath) const
{
    return m_root.filePath(serverPath);
}

QString TransferHarness::local(const QString& relative) const
{
    return m_local.filePath(relative);
}

bool TransferHarness::writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray TransferHarness::readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray TransferHarness::randomBytes(qint64 size)
{
    QByteArray bytes(qsizetype((size + 3) / 4 * 4), Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    bytes.truncate(qsizetype(size));
    return bytes;
}

void useTransferSettings(int uploadThreads, int uploadBufferMiB, int downloadThreads, int downloadBufferMiB)
{
    static QTemporaryDir settings;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(settings.path()));
    Session::resetForTesting();
    clearSharedSession();
    Preferences::set(qint64(uploadThreads), Preferences::Key::uploadThreads);
    Preferences::set(qint64(uploadBufferMiB), Preferences::Key::uploadBuffer);
    Preferences::set(qint64(downloadThreads), Preferences::Key::downloadThreads);
    Preferences::set(qint64(downloadBufferMiB), Preferences::Key::downloadBuffer);
}
