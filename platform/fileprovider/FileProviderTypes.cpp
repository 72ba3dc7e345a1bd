#include "platform/fileprovider/FileProviderTypes.h"

#include <QFile>
#include <QHash>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace fp {

const Page& initialPageSortedByDate()
{
    static const Page page = QByteArrayLiteral("NSFileProviderInitialPageSortedByDate");
    return page;
}

const Page& initialPageSortedByName()
{
    static const Page page = QByteArrayLiteral("NSFileProviderInitialPageSortedByName");
    return page;
}

Error Error::noSuchItem()
{
    return {fileProviderDomain, noSuchItemCode, QStringLiteral("The item does not exist.")};
}

Error Error::userCancelled()
{
    return {cocoaDomain, userCancelledCode, QStringLiteral("The operation was cancelled.")};
}

Error Error::featureUnsupported()
{
    return {cocoaDomain, featureUnsupportedCode, QStringLiteral("The feature is not supported.")};
}

Error Error::posix(int code)
{
    return {posixDomain, code, QString::fromLocal8Bit(std::strerror(code))};
}

int Error::errnoValue() const
{
    if (isNoSuchItem())
        return ENOENT;
    if (isUserCancelled())
        return EINTR;
    if (domain == cocoaDomain && code == featureUnsupportedCode)
        return ENOTSUP;
    if (domain == posixDomain && code > 0)
        return int(code);
    return EIO;
}

QString Error::text() const
{
    return domain + QStringLiteral(" %1: ").arg(code) + description;
}

Request Request::forProcess(qint64 pid)
{
    Request request;
    request.pid = pid;
    return request;
}

std::optional<QString> Request::requestingExecutable() const
{
    if (pid <= 0)
        return std::nullopt;
    // Read only when a call names it: read for every request, it cost cp -r two readlinks a file. The
    // link itself is read each time, so a pid reused by another program is never named after the old one.
    char link[32];
    std::snprintf(link, sizeof link, "/proc/%lld/exe", static_cast<long long>(pid));
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target);
    if (length <= 0 || length == ssize_t(sizeof target))
        return std::nullopt;
    const QByteArray bytes(target, length);
    struct Known {
        QByteArray target;
        QString url;
    };
    static std::mutex mutex;
    static QHash<qint64, Known> known;
    {
        std::lock_guard lock(mutex);
        const auto found = known.constFind(pid);
        if (found != known.cend() && found->target == bytes)
            return found->url;
    }
    const QString url = QUrl::fromLocalFile(QFile::decodeName(bytes)).toString();
    std::lock_guard lock(mutex);
    // Bounded: the pids of programs long gone are not kept.
    if (known.size() >= 256)
        known.clear();
    known.insert(pid, {bytes, url});
    return url;
}

} // namespace fp
