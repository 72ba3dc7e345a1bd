#include "platform/core/SystemInfo.h"

#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QStandardPaths>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace platform {

namespace {

// Mixed into the machine id so other applications' identifiers for this machine cannot
// be matched with ours.
constexpr char applicationId[] = "com.brackenhold.mac";

QString usableRuntimeDirectory()
{
    const QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !dir.startsWith(u'/'))
        return QString();
    struct stat info {};
    const QByteArray native = QFile::encodeName(dir);
    // The runtime folder must be ours and closed to others, or it is no better than /tmp.
    if (::stat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode)
        || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return QString();
    return dir;
}

// Makes path a folder of ours with mode 0700; refuses one that someone else owns.
bool makePrivateFolder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode)
        || info.st_uid != ::geteuid())
        return false;
    if ((info.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return false;
    return true;
}

QString makeTemporaryDirectory()
{
    if (const QString runtime = usableRuntimeDirectory(); !runtime.isEmpty()) {
        const QString dir = runtime + QStringLiteral("/brackenhold");
        if (makePrivateFolder(dir))
            return dir;
    }
    QString base = qEnvironmentVariable("TMPDIR");
    if (base.isEmpty() || !base.startsWith(u'/'))
        base = QStringLiteral("/tmp");
    QByteArray templ = QFile::encodeName(base + QStringLiteral("/brackenhold-XXXXXX"));
    if (::mkdtemp(templ.data()) == nullptr)
        return QString();
    return QFile::decodeName(templ);
}

} // namespace

QString osVersionString()
{
    static const QString version = [] {
        struct utsname name {};
        if (::uname(&name) != 0)
            return QStringLiteral("Linux");
        // "6.1.0-18-amd64" -> "6.1"
        const auto match = QRegularExpression(QStringLiteral("^(\\d+)\\.(\\d+)"))
                               .match(QString::fromLatin1(name.release));
        if (!match.hasMatch())
            return QStringLiteral("Linux");
        return QStringLiteral("Linux%1.%2").arg(match.captured(1), match.captured(2));
    }();
    return version;
}

QString appVersionString()
{
    return QStringLiteral(BKH_VERSION "." BKH_BUILD_NUMBER);
}

QString homeDirectory()
{
    return QDir::homePath();
}

QString cloudStorageMountPath()
{
    return homeDirectory() + QStringLiteral("/CloudStorage/Brackenhold-BrackenholdFileProvider");
}

std::optional<QByteArray> platformUUIDBytes()
{
    static const std::optional<QByteArray> bytes = []() -> std::optional<QByteArray> {
        QFile file(QStringLiteral("/etc/machine-id"));
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QByteArray machineId = file.readAll().trimmed();
        if (machineId.isEmpty())
            return std::nullopt;
        return QMessageAuthenticationCode::hash(QByteArray(applicationId), machineId,
                                                QCryptographicHash::Sha256)
            .left(16);
    }();
    return bytes;
}

QString privateTemporaryDirectory()
{
    static const QString dir = makeTemporaryDirectory();
    return dir;
}

QString runtimeDirectory()
{
    const QString runtime = usableRuntimeDirectory();
    return runtime.isEmpty() ? privateTemporaryDirectory() : runtime;
}

QString configHomeDirectory()
{
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!config.isEmpty() && config.startsWith(u'/'))
        return QDir::cleanPath(config);
    return homeDirectory() + QStringLiteral("/.config");
}

QString applicationSupportDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString documentsDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

QString downloadsDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

} // namespace platform
