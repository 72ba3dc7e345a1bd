#include "common/Session.h"

#include "platform/core/Clock.h"
#include "platform/core/PathText.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/SystemInfo.h"

#include <mutex>
#include <type_traits>

namespace {

// The values of process start.
struct SessionValues {
    std::optional<QString> serverURL;
    std::optional<QString> userName;
    std::optional<QString> token;
    QString serverVersionString = QStringLiteral("5.4.1.13");
    std::optional<Version> serverVersion;
    std::optional<QStringList> blockedFileTypes;
    std::optional<QStringList> allowedFileTypes;
    std::optional<double> mapDriveSizeLimit;
    std::optional<double> serverFileSizeLimit;
    std::optional<QList<BKHShare>> shares;
    bool ssoEnabled = false;
    bool sloEnabled = false;
    bool validateChecksumBeforeSave = false;
    qint64 checksumFailRetries = 2;
    bool saveFileFirstToMemoryLaterToDisk = false;
    std::optional<QString> fileTypesMessageOption;
    std::optional<QString> fileTypesCustomMessage;
    std::optional<QStringList> viewerFileTypes;
    std::optional<QString> routedSessionId;
    // Nothing until first use: the time-out throttle starts at the time of its first use.
    std::optional<double> lastRequestTimeoutNotice;
    double lastAzureADAuthErrorNotice = 0;
};

// Sign-in writes on the main thread while transfers read on theirs; one lock keeps every
// value whole.
std::mutex& sessionLock()
{
    static std::mutex lock;
    return lock;
}

SessionValues& values()
{
    static SessionValues v;
    return v;
}

// A setter's parameter as the header declares it: scalars by value, the rest by reference.
template <class T>
using Param = std::conditional_t<std::is_scalar_v<T>, T, const T&>;

template <class T>
T read(T SessionValues::*field)
{
    std::lock_guard guard(sessionLock());
    return values().*field;
}

template <class T>
void write(T SessionValues::*field, const T& value)
{
    std::lock_guard guard(sessionLock());
    values().*field = value;
}

constexpr double noticeInterval = 20;

double& requestTimeoutStamp(SessionValues& v)
{
    if (!v.lastRequestTimeoutNotice)
        v.lastRequestTimeoutNotice = platform::secondsSinceReferenceDate();
    return *v.lastRequestTimeoutNotice;
}

bool throttle(double& stamp)
{
    const double now = platform::secondsSinceReferenceDate();
    if (now - stamp > noticeInterval) {
        stamp = now;
        return true;
    }
    return false;
}

const QStringList& sharedSessionKeys()
{
    static const QStringList keys{
        SharedKey::apiToken,
        SharedKey::server,
        SharedKey::userName,
        SharedKey::allowedFileTypes,
        SharedKey::blockedFileTypes,
        SharedKey::mapDriveSizeLimit,
        SharedKey::serverFileSizeLimit,
        SharedKey::apiValidateChecksumBeforeSave,
        SharedKey::apiChecksumFailRetries,
        SharedKey::apiSaveFileFirstToMemoryLaterToDisk,
        SharedKey::serverVersion,
        SharedKey::bkhShares,
    };
    return keys;
}

template <class T>
void setOrRemove(platform::SettingsStore::Values& changes, QStringList& removals,
                 const QString& key, const std::optional<T>& value)
{
    if (value)
        changes.insert(key, *value);
    else
        removals.append(key);
}

std::optional<QByteArray> encodedShares(const std::optional<QList<BKHShare>>& shares)
{
    if (!shares)
        return std::nullopt;
    return BKHShare::encodeList(*shares);
}

} // namespace

namespace Session {

#define BKH_SESSION_VALUE(Type, getter, setter)                                \
    Type getter() { return read(&SessionValues::getter); }                     \
    void setter(Param<Type> value) { write(&SessionValues::getter, value); }

BKH_SESSION_VALUE(std::optional<QString>, serverURL, setServerURL)
BKH_SESSION_VALUE(std::optional<QString>, token, setToken)
BKH_SESSION_VALUE(std::optional<QString>, userName, setUserName)
BKH_SESSION_VALUE(QString, serverVersionString, setServerVersionString)
BKH_SESSION_VALUE(std::optional<Version>, serverVersion, setServerVersion)
BKH_SESSION_VALUE(std::optional<QStringList>, blockedFileTypes, setBlockedFileTypes)
BKH_SESSION_VALUE(std::optional<QStringList>, allowedFileTypes, setAllowedFileTypes)
BKH_SESSION_VALUE(std::optional<double>, mapDriveSizeLimit, setMapDriveSizeLimit)
BKH_SESSION_VALUE(std::optional<double>, serverFileSizeLimit, setServerFileSizeLimit)
BKH_SESSION_VALUE(std::optional<QList<BKHShare>>, shares, setShares)
BKH_SESSION_VALUE(bool, ssoEnabled, setSSOEnabled)
BKH_SESSION_VALUE(bool, sloEnabled, setSLOEnabled)
BKH_SESSION_VALUE(bool, validateChecksumBeforeSave, setValidateChecksumBeforeSave)
BKH_SESSION_VALUE(qint64, checksumFailRetries, setChecksumFailRetries)
BKH_SESSION_VALUE(bool, saveFileFirstToMemoryLaterToDisk, setSaveFileFirstToMemoryLaterToDisk)
BKH_SESSION_VALUE(std::optional<QString>, fileTypesMessageOption, setFileTypesMessageOption)
BKH_SESSION_VALUE(std::optional<QString>, fileTypesCustomMessage, setFileTypesCustomMessage)
BKH_SESSION_VALUE(std::optional<QStringList>, viewerFileTypes, setViewerFileTypes)
BKH_SESSION_VALUE(std::optional<QString>, routedSessionId, setRoutedSessionId)
BKH_SESSION_VALUE(double, lastAzureADAuthErrorNotice, setLastAzureADAuthErrorNotice)

#undef BKH_SESSION_VALUE

double lastRequestTimeoutNotice()
{
    std::lock_guard guard(sessionLock());
    return requestTimeoutStamp(values());
}

void setLastRequestTimeoutNotice(double seconds)
{
    write(&SessionValues::lastRequestTimeoutNotice, std::optional<double>(seconds));
}

bool shouldPostRequestTimeoutNotice()
{
    std::lock_guard guard(sessionLock());
    return throttle(requestTimeoutStamp(values()));
}

bool shouldPostAzureADAuthErrorNotice()
{
    std::lock_guard guard(sessionLock());
    return throttle(values().lastAzureADAuthErrorNotice);
}

void resetForTesting()
{
    std::lock_guard guard(sessionLock());
    values() = SessionValues();
}

} // namespace Session

void writeSharedSession()
{
    platform::SettingsStore::Values changes;
    QStringList removals;
    removals.append(SharedKey::apiToken);
    setOrRemove(changes, removals, SharedKey::server, Session::serverURL());
    setOrRemove(changes, removals, SharedKey::userName, Session::userName());
    setOrRemove(changes, removals, SharedKey::allowedFileTypes, Session::allowedFileTypes());
    setOrRemove(changes, removals, SharedKey::blockedFileTypes, Session::blockedFileTypes());
    setOrRemove(changes, removals, SharedKey::mapDriveSizeLimit, Session::mapDriveSizeLimit());
    setOrRemove(changes, removals, SharedKey::serverFileSizeLimit, Session::serverFileSizeLimit());
    changes.insert(SharedKey::apiValidateChecksumBeforeSave, Session::validateChecksumBeforeSave());
    changes.insert(SharedKey::apiChecksumFailRetries, Session::checksumFailRetries());
    changes.insert(SharedKey::apiSaveFileFirstToMemoryLaterToDisk,
                   Session::saveFileFirstToMemoryLaterToDisk());
    const std::optional<Version> version = Session::serverVersion();
    setOrRemove(changes, removals, SharedKey::serverVersion,
                version ? std::optional<QString>(version->description()) : std::nullopt);
    setOrRemove(changes, removals, SharedKey::bkhShares, encodedShares(Session::shares()));

    platform::SettingsStore store = platform::SettingsStore::appGroup();
    if (!store.isOpen())
        return;
    // One locked write: a reader never sees the new token beside the last session's keys.
    store.update(changes, removals);
}

void removeStoredSessionToken()
{
    platform::SettingsStore store = platform::SettingsStore::appGroup();
    if (store.isOpen() && store.contains(SharedKey::apiToken))
        store.remove(SharedKey::apiToken);
}

void writeSharedShares()
{
    platform::SettingsStore store = platform::SettingsStore::appGroup();
    if (!store.isOpen())
        return;
    if (const std::optional<QByteArray> data = encodedShares(Session::shares()))
        store.set(SharedKey::bkhShares, *data);
    else
        store.remove(SharedKey::bkhShares);
}

void clearSharedSession()
{
    platform::SettingsStore store = platform::SettingsStore::appGroup();
    if (store.isOpen())
        store.remove(sharedSessionKeys());
}

Version savedServerVersion()
{
    const Version fallback(5, 0, 0, 0);
    const platform::SettingsStore store = platform::SettingsStore::appGroup();
    if (!store.isOpen())
        return fallback;
    const std::optional<QString> text = store.text(SharedKey::serverVersion);
    if (!text)
        return fallback;
    return Version::fromString(*text).value_or(fallback);
}

bool isFileTypeBlocked(const QString& path)
{
    const QString type = QStringLiteral(".") + platform::pathtext::pathExtension(path).toLower();
    const std::optional<QStringList> allowed = Session::allowedFileTypes();
    if (allowed && !allowed->isEmpty())
        return !allowed->contains(type);
    return Session::blockedFileTypes().value_or(QStringList()).contains(type);
}

QString appVersionString()
{
    static const QString value = platform::appVersionString();
    return value;
}

QString osVersionString()
{
    static const QString value = platform::osVersionString();
    return value;
}

QString fileProviderDomainName()
{
    return QStringLiteral("Brackenhold File Provider");
}

QString cloudStorageMountPath()
{
    static const QString value = platform::cloudStorageMountPath();
    return value;
}
