#include "platform/core/OwnExecutables.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace platform::OwnExecutables {

namespace {

const QString deletedSuffix = QStringLiteral(" (deleted)");

struct InstalledProgram {
    const char* name;
    const char* folder; // below the prefix
};

// Users start the application; the drive host and the launcher only our programs start.
constexpr InstalledProgram installedPrograms[] = {
    {"Brackenhold", BKH_INSTALL_BINDIR},
    {"BKHFileProvider", BKH_INSTALL_LIBEXECDIR},
    {"BKHLauncher", BKH_INSTALL_LIBEXECDIR},
};

QString readLink(const QString& link)
{
    char buffer[4096];
    const ssize_t length = ::readlink(QFile::encodeName(link).constData(), buffer, sizeof buffer);
    if (length <= 0 || length >= ssize_t(sizeof buffer))
        return QString();
    return QFile::decodeName(QByteArray(buffer, length));
}

QString withoutDeleted(QString path)
{
    if (path.endsWith(deletedSuffix))
        path.chop(deletedSuffix.size());
    return path;
}

// A build's program as the kernel names it in /proc/PID/exe: symbolic links resolved. (The
// installed prefix comes from our own /proc/self/exe, so it is resolved already.)
QString exactPath(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

// The prefix when `self` is one of our installed programs in its own folder of a prefix.
QString installedPrefix(const QString& self)
{
    const QString name = QFileInfo(self).fileName();
    for (const InstalledProgram& program : installedPrograms) {
        if (name != QLatin1String(program.name))
            continue;
        const QString tail = u'/' + QDir::cleanPath(QString::fromLatin1(program.folder)) + u'/' + name;
        if (self.endsWith(tail))
            return self.chopped(tail.size());
    }
    return QString();
}

QString buildTop(const QString& self)
{
    for (QDir walk = QFileInfo(self).dir();;) {
        if (walk.exists(QStringLiteral("CMakeCache.txt")))
            return walk.absolutePath();
        if (!walk.cdUp())
            return QString();
    }
}

QStringList computeAll(const QString& self)
{
    if (!self.startsWith(u'/'))
        return {};
    QStringList paths;
    const QString prefix = installedPrefix(self);
    if (!prefix.isNull()) {
        for (const InstalledProgram& program : installedPrograms)
            paths << prefix + u'/' + QDir::cleanPath(QString::fromLatin1(program.folder)) + u'/'
                         + QLatin1String(program.name);
        return paths;
    }
    const QString top = buildTop(self);
    if (top.isEmpty())
        return {};
    QFile list(top + QStringLiteral("/bkh-programs.txt"));
    if (!list.open(QIODevice::ReadOnly))
        return {};
    for (const QString& line : QString::fromUtf8(list.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
        if (line.startsWith(u'/'))
            paths << exactPath(line.trimmed());
    }
    return paths;
}

} // namespace

QString running()
{
    static const QString self = withoutDeleted(readLink(QStringLiteral("/proc/self/exe")));
    return self;
}

QStringList all(const QString& self)
{
    if (self.isEmpty()) {
        static const QStringList ours = computeAll(running());
        return ours;
    }
    return computeAll(self);
}

QString find(const QString& name, const QString& self)
{
    for (const QString& path : all(self)) {
        if (QFileInfo(path).fileName() == name)
            return path;
    }
    return QString();
}

bool contains(const QString& executablePath, const QString& self)
{
    if (!executablePath.startsWith(u'/'))
        return false;
    return all(self).contains(withoutDeleted(executablePath));
}

QString ofProcess(qint64 pid)
{
    return readLink(QStringLiteral("/proc/%1/exe").arg(pid));
}

} // namespace platform::OwnExecutables
