#include "platform/fileprovider/FileProviderTypes.h"

#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <cstring>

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
    if (pid > 0) {
        const QString target = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
        if (!target.isEmpty())
            request.requestingExecutable = QUrl::fromLocalFile(target).toString();
    }
    return request;
}

} // namespace fp
