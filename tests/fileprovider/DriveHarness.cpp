#include "DriveHarness.h"

#include "common/BKHShare.h"
#include "common/Preferences.h"
#include "common/Session.h"
#include "platform/core/Notifications.h"
#include "platform/core/SettingsStore.h"
#include "platform/fileprovider/DomainControl.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QSet>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace control = platform::fileprovider::DomainControl;

namespace {

std::mutex& ourHostsMutex()
{
    static std::mutex mutex;
    return mutex;
}

QSet<QString>& ourHosts()
{
    static QSet<QString> hosts;
    return hosts;
}

} // namespace

DriveHarness::DriveHarness(TestServer& server)
    : m_server(server)
{
    static std::atomic<int> counter{0};
    m_mountPoint = m_home.path() + QStringLiteral("/CloudStorage/Brackenhold-BrackenholdFileProvider");
    m_busName = QStringLiteral("com.brackenhold.FileProvider.Test%1_%2").arg(getpid()).arg(counter++);
    // A file, not a pipe: a host that logs more than a pipe holds must never stall on it.
    // Appended: a host started again on the same cache adds to what its predecessor logged.
    m_host.setStandardOutputFile(m_home.path() + QStringLiteral("/host.log"), QIODevice::Append);
    if (qEnvironmentVariableIsSet("BKH_KEEP_DRIVE_HOME"))
        m_home.setAutoRemove(false);
    m_host.setStandardErrorFile(m_home.path() + QStringLiteral("/host.log"), QIODevice::Append);
}

DriveHarness::~DriveHarness()
{
    stop();
}

QString DriveHarness::cacheDirectory() const
{
    return (m_cacheHome.isEmpty() ? m_home.path() + QStringLiteral("/.cache") : m_cacheHome)
           + QStringLiteral("/brackenhold/fileprovider");
}

void DriveHarness::writeSession(const QList<Share>& shares, const QVariantMap& settings)
{
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/.config")));
    QList<BKHShare> records;
    for (const Share& share : shares) {
        BKHShare record;
        record.sharePath = share.name;
        record.downloadEnabled = share.downloadEnabled;
        record.mapperClientEnabled = true;
        records.append(record);
    }
    platform::SettingsStore store = platform::SettingsStore::appGroup();
    store.set({{SharedKey::server, m_server.baseUrl().toString()},
               {SharedKey::serverVersion, m_server.serverVersion()},
               {SharedKey::bkhShares, BKHShare::encodeList(records)}});
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it) {
        const QVariant& value = it.value();
        if (value.typeId() == QMetaType::QStringList)
            store.set(it.key(), value.toStringList());
        else if (value.typeId() == QMetaType::Double)
            store.set(it.key(), value.toDouble());
        else if (value.typeId() == QMetaType::Bool)
            store.set(it.key(), value.toBool());
        else if (value.typeId() == QMetaType::QString)
            store.set(it.key(), value.toString());
        else
            store.set(it.key(), value.toLongLong());
    }
}

QString DriveHarness::hostExecutable()
{
    return qEnvironmentVariable("BKH_BUILD_DIR") + QStringLiteral("/fileprovider/BKHFileProvider");
}

bool DriveHarness::inCI()
{
    return qEnvironmentVariable("CI") == QStringLiteral("true");
}

quint16 DriveHarness::freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

bool DriveHarness::mountUnavailable()
{
    return !QFile::exists(QStringLiteral("/dev/fuse")) || QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty()
           || !QDBusConnection::sessionBus().isConnected();
}

bool DriveHarness::isMounted(const QString& dir)
{
    QFile mounts(QStringLiteral("/proc/self/mounts"));
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    const QByteArray target = " " + QFile::encodeName(QDir::cleanPath(dir)) + " ";
    return mounts.readAll().contains(target);
}

bool DriveHarness::writeFile(const QString& root, const QString& relative, const QByteArray& bytes)
{
    QFile file(root + QLatin1Char('/') + relative);
    QDir().mkpath(QFileInfo(file).absolutePath());
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

int DriveHarness::run(const QString& program, const QStringList& arguments, QByteArray* output, int timeoutMs)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output)
        *output = process.readAllStandardOutput();
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // What a failed program said is the first thing to read when a test fails on it.
    if (code != 0)
        qWarning().noquote() << program << arguments.join(QLatin1Char(' ')) << "exited with" << code << ":"
                             << QString::fromLocal8Bit(process.readAllStandardError());
    return code;
}

bool DriveHarness::start(QString* why)
{
    if (!QDBusConnection::sessionBus().isConnected()) {
        *why = QStringLiteral("no session bus");
        return false;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), m_home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.path() + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"),
                       m_cacheHome.isEmpty() ? m_home.path() + QStringLiteral("/.cache") : m_cacheHome);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.path() + QStringLiteral("/.local/share"));
    // The host checks its write-back queue after every change and logs what breaks it.
    environment.insert(QStringLiteral("BKH_CHECK_WRITEBACK"), QStringLiteral("1"));
    for (auto it = m_environment.constBegin(); it != m_environment.constEnd(); ++it)
        environment.insert(it.key(), it.value());
    m_host.setProcessEnvironment(environment);
    m_host.start(hostExecutable(), {QStringLiteral("--bus-name"), m_busName});
    if (!m_host.waitForStarted(10000)) {
        *why = QStringLiteral("cannot start ") + hostExecutable();
        return false;
    }
    m_started = true;
    QElapsedTimer waited;
    waited.start();
    while (!QDBusConnection::sessionBus().interface()->isServiceRegistered(m_busName).value()) {
        if (waited.elapsed() > 10000 || m_host.state() != QProcess::Running) {
            *why = QStringLiteral("the host did not take its bus name: ") + hostOutput();
            return false;
        }
        QThread::msleep(20);
    }
    {
        const QString owner = QDBusConnection::sessionBus().interface()->serviceOwner(m_busName).value();
        std::lock_guard lock(ourHostsMutex());
        ourHosts().insert(owner);
    }
    // As the application does: the token over the bus, never in the settings.
    if (m_handsTokenOver) {
        const QDBusMessage handed = call(QString::fromLatin1(control::methodSetSessionToken), {m_server.options().token});
        if (handed.type() != QDBusMessage::ReplyMessage) {
            *why = handed.errorMessage() + QStringLiteral(" / ") + hostOutput();
            return false;
        }
    }
    const QDBusMessage reply = call(QString::fromLatin1(control::methodAddDomain),
                                    {QStringLiteral("Brackenhold File Provider"), QStringLiteral("Brackenhold File Provider")});
    if (reply.type() != QDBusMessage::ReplyMessage) {
        *why = reply.errorMessage() + QStringLiteral(" / ") + hostOutput();
        return false;
    }
    if (reply.arguments().value(0).toString() != m_mountPoint) {
        *why = QStringLiteral("mounted at ") + reply.arguments().value(0).toString();
        return false;
    }
    return true;
}

std::pair<int, qint64> DriveHarness::pendingChanges() const
{
    const QDBusMessage reply = call(QString::fromLatin1(control::methodPendingChanges));
    if (reply.arguments().size() != 2)
        return {-1, -1};
    return {reply.arguments().at(0).toInt(), reply.arguments().at(1).toLongLong()};
}

void DriveHarness::signalWorkingSet() const
{
    call(QString::fromLatin1(control::methodSignalEnumerator), {QString::fromLatin1(control::workingSetIdentifier)});
}

int DriveHarness::serverGone(TestServer& server)
{
    TestServer::Fault gone;
    gone.dropConnection = true;
    return server.addFault(gone);
}

int DriveHarness::answered(const TestServer& server, const QString& endpoint, const QString& path)
{
    int count = 0;
    for (const auto& request : server.requests(endpoint))
        count += request.status == 200 && (path.isEmpty() || request.query.value(QStringLiteral("path")) == path) ? 1 : 0;
    return count;
}

QDBusMessage DriveHarness::call(const QString& method, const QVariantList& arguments, int timeoutMs) const
{
    QDBusMessage message = QDBusMessage::createMethodCall(m_busName, QString::fromLatin1(control::objectPath),
                                                          QString::fromLatin1(control::interfaceName), method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message, QDBus::Block, timeoutMs);
}

QString DriveHarness::endTest(std::unique_ptr<DriveHarness>& drive, std::unique_ptr<TestServer>& server,
                              const QString& serverFolder)
{
    const QString broken = drive ? drive->brokenInvariants() : QString();
    if (QTest::currentTestFailed() && drive)
        qDebug().noquote() << drive->hostOutput().right(6000);
    drive.reset();
    if (server)
        server->stop();
    server.reset();
    QDir(serverFolder).removeRecursively();
    return broken;
}

QString DriveHarness::pauseAt(const QString& step)
{
    const QString pause = home() + QStringLiteral("/pause");
    QFile::remove(pause + QStringLiteral(".reached"));
    setHostEnvironment(QStringLiteral("BKH_TEST_PAUSE_AT"), step);
    setHostEnvironment(QStringLiteral("BKH_TEST_PAUSE_FILE"), pause);
    return pause;
}

QString DriveHarness::brokenInvariants()
{
    QFile log(m_home.path() + QStringLiteral("/host.log"));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    QStringList broken;
    for (const QByteArray& line : log.readAll().split('\n'))
        if (line.contains("invariant broken"))
            broken.append(QString::fromUtf8(line));
    return broken.join(QLatin1Char('\n'));
}

QString DriveHarness::hostOutput()
{
    QFile log(m_home.path() + QStringLiteral("/host.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll().right(40000)) : QString();
}

void DriveHarness::stop()
{
    if (m_started && m_host.state() == QProcess::Running) {
        call(QString::fromLatin1(control::methodRemoveAllDomains), {}, 15000);
        if (!m_host.waitForFinished(15000)) {
            m_host.kill();
            m_host.waitForFinished(5000);
        }
    }
    m_started = false;
    // Whatever happened above, nothing stays mounted.
    if (isMounted(m_mountPoint))
        run(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), m_mountPoint}, nullptr, 15000);
}

bool DriveHarness::killHost()
{
    const qint64 pid = hostPid();
    return pid > 0 && ::kill(pid_t(pid), SIGKILL) == 0 && m_host.waitForFinished(10000);
}

bool DriveHarness::isOurHost(const QString& connection)
{
    std::lock_guard lock(ourHostsMutex());
    return ourHosts().contains(connection);
}

bool BusNoticeRecorder::listen()
{
    return QDBusConnection::sessionBus().connect(
        QString(), QString::fromLatin1(platform::DistributedNotificationCenter::dbusPath),
        QString::fromLatin1(platform::DistributedNotificationCenter::dbusInterface),
        QString::fromLatin1(platform::DistributedNotificationCenter::dbusMember), this, SLOT(onNotice(QString, QString, QDBusMessage)));
}

void BusNoticeRecorder::onNotice(const QString& name, const QString& object, const QDBusMessage& message)
{
    if (!DriveHarness::isOurHost(message.service()))
        return;
    names.append(name);
    withObjects.append(object.isEmpty() ? name : name + QStringLiteral(": ") + object);
}

namespace mountview {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QMap<QString, QByteArray> files(const QString& root)
{
    QMap<QString, QByteArray> found;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        found.insert(path.mid(root.size() + 1), readAll(path));
    }
    return found;
}

Tree tree(const QString& root)
{
    Tree found;
    found.files = files(root);
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.folders.insert(it.next().mid(root.size() + 1));
    return found;
}

QString differences(const Tree& seen, const Tree& expected)
{
    QStringList lines;
    for (auto it = expected.files.constBegin(); it != expected.files.constEnd(); ++it) {
        if (!seen.files.contains(it.key()))
            lines.append(QStringLiteral("missing %1").arg(it.key()));
        else if (seen.files.value(it.key()) != it.value())
            lines.append(QStringLiteral("%1 holds %2 bytes, not %3").arg(it.key()).arg(seen.files.value(it.key()).size()).arg(it.value().size()));
    }
    for (const QString& path : seen.files.keys())
        if (!expected.files.contains(path))
            lines.append(QStringLiteral("unexpected %1 (%2 bytes)").arg(path).arg(seen.files.value(path).size()));
    for (const QString& folder : expected.folders - seen.folders)
        lines.append(QStringLiteral("missing folder ") + folder);
    for (const QString& folder : seen.folders - expected.folders)
        lines.append(QStringLiteral("unexpected folder ") + folder);
    return lines.mid(0, 20).join(QStringLiteral("; "));
}

QList<int> refuseEveryWrite(TestServer& server)
{
    TestServer::Fault fault;
    fault.status = 500;
    QList<int> ids;
    for (const char* endpoint : {"/api/v1/file/SetLength", "/api/v1/file/WriteFile*"}) {
        fault.endpoint = QString::fromLatin1(endpoint);
        ids.append(server.addFault(fault));
    }
    return ids;
}

int save(const QString& path, const QByteArray& bytes, int flags)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | flags, 0644);
    if (fd < 0)
        return errno;
    // A write may take only part of the bytes (the kernel sends an unaligned one as several requests, and
    // a killed host answers the first only); a short count sets no errno: the next write tells why.
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t wrote = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (wrote <= 0) {
            const int error = wrote < 0 ? errno : EIO;
            ::close(fd);
            return error;
        }
        done += wrote;
    }
    return ::close(fd) == 0 ? 0 : errno;
}

QStringList entries(const QString& dir)
{
    QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    names.sort();
    return names;
}

QStringList filesIn(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

QByteArray patterned(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

int errnoOf(int result)
{
    return result == 0 ? 0 : errno;
}

int listingError(const QString& dir)
{
    DIR* handle = ::opendir(QFile::encodeName(dir).constData());
    if (!handle)
        return errno;
    errno = 0;
    while (::readdir(handle)) {
    }
    const int error = errno;
    ::closedir(handle);
    return error;
}

int openError(const QString& file, int flags, QByteArray* contents)
{
    const int fd = ::open(QFile::encodeName(file).constData(), flags, 0644);
    if (fd < 0)
        return errno;
    if (contents) {
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        *contents = got > 0 ? QByteArray(buffer, int(got)) : QByteArray();
    }
    ::close(fd);
    return 0;
}

} // namespace mountview
