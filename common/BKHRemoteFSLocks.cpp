// The lock requests of BKHRemoteFS and the refresh of its locked paths.
#include "common/BKHRemoteFS.h"
#include "common/QueryValues.h"

#include "common/JsonDecode.h"
#include "common/Session.h"
#include "common/Version.h"
#include "platform/core/Log.h"
#include "platform/core/Queues.h"

namespace {

using queryvalue::pathKey;

// Servers before 5.3 have no lock endpoints; an unreadable version counts as 4.0.
Version lockServerVersion()
{
    return Version::fromString(Session::serverVersionString()).value_or(Version(4, 0, 0, 0));
}

bool serverHasLocks()
{
    return !(lockServerVersion() < Version(5, 3, 0, 0));
}

// Cloud shares are named without the leading separator.
QString lockServerPath(const QString& path)
{
    QString serverPath = BKHRemoteFS::backslashPath(path);
    if (serverPath.startsWith(QLatin1String("\\Sharepoint")))
        serverPath.remove(0, 1);
    if (serverPath.startsWith(QLatin1String("\\OneDrive")))
        serverPath.remove(0, 1);
    return serverPath;
}

std::optional<LockFile4Response> decodeLockState(const std::optional<QByteArray>& body)
{
    if (!body)
        return std::nullopt;
    return JsonDecode::decodeDocument<LockFile4Response>(*body);
}


} // namespace

bool BKHRemoteFS::lockFile(const QString& atPath, bool coEdit)
{
    if (!serverHasLocks())
        return false;
    const QString serverPath = lockServerPath(atPath);
    bool locked = false;
    if (lockServerVersion() > Version(6, 4, 0, 115)) {
        const std::optional<QUrl> url =
            requestURL(QStringLiteral("/api/v1/file/LockFile4"),
                       {{pathKey, serverPath},
                        {QStringLiteral("owner"), QStringLiteral("MapperClient")},
                        {QStringLiteral("coEdit"), coEdit ? QStringLiteral("True") : QStringLiteral("False")}});
        if (!url)
            return false;
        const std::optional<LockFile4Response> state = decodeLockState(sendSynchronousGet(*url));
        locked = state && state->LockedByMySessionId;
    } else {
        const std::optional<bool> answer =
            booleanRequest(QStringLiteral("/api/v1/file/LockFile"), {{pathKey, serverPath}});
        if (!answer)
            return false;
        locked = *answer;
    }
    if (!locked)
        processError(QStringLiteral("LockFile returns false"));
    BKH_LOG_DEBUG(QStringLiteral("lockFile: ") + atPath + QStringLiteral(", result:") + queryvalue::flag(locked));
    if (const std::shared_ptr<BKHItem> item = getItemInfo(serverPath))
        sharedCache().setObject(item, atPath);
    return locked;
}

bool BKHRemoteFS::unlockFile(const QString& atPath)
{
    if (!serverHasLocks())
        return false;
    const QString serverPath = lockServerPath(atPath);
    const std::optional<bool> answer =
        booleanRequest(QStringLiteral("/api/v1/file/UnlockFile"), {{pathKey, serverPath}});
    if (!answer)
        return false;
    const bool unlocked = *answer;
    if (!unlocked)
        processError(QStringLiteral("UnlockFile returns false"));
    BKH_LOG_DEBUG(QStringLiteral("unlock file: ") + atPath + QStringLiteral(", result: Optional(")
                  + queryvalue::flag(unlocked) + QLatin1Char(')'));
    if (const std::shared_ptr<BKHItem> item = getItemInfo(serverPath))
        sharedCache().setObject(item, atPath);
    return unlocked;
}

std::optional<LockFile4Response> BKHRemoteFS::isLocked2(const QString& path)
{
    const std::optional<QUrl> url = requestURL(QStringLiteral("/api/v1/file/IsLocked2"), {{pathKey, backslashPath(path)}});
    if (!url)
        return std::nullopt;
    return decodeLockState(sendSynchronousGet(*url));
}

void BKHRemoteFS::lockTimerEvent()
{
    BKH_LOG_INFO(QStringLiteral("BKHRemoteFS.lockTimerEvent fired"));
    const QStringList paths = m_lockedFiles.keys();
    if (paths.isEmpty())
        return;
    // The timer fires on the main thread; the lock requests wait on the network.
    platform::runInBackground([self = shared_from_this(), paths] {
        for (const QString& path : paths) {
            BKH_LOG_INFO(QStringLiteral("lock file refresh: ") + path);
            self->lockFile(path, false);
        }
    });
}
