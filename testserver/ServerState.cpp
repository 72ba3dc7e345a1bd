/*
 * Holds the values that endpoints and tests share while the server runs: version, base URL, upload
 * links, creation times, log and one-time passwords. These sit behind one mutex, and getters
 * return copies, so a caller never holds a reference into guarded data. The same mutex serves the
 * condition variable on which sleep() and waitUntil() block until wakeAll() or setStopping()
 * rouses them.
 */
#include "testserver/ServerState.h"

#include <QRandomGenerator>

#include <chrono>

QString randomToken(int length)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString text;
    text.reserve(length);
    // sizeof counts the terminating null, so one is taken off: the bound is 62, and bounded()
    // excludes it, giving indexes 0 to 61.
    for (int i = 0; i < length; ++i)
        text.append(QLatin1Char(alphabet[QRandomGenerator::global()->bounded(int(sizeof(alphabet) - 1))]));
    return text;
}

ServerState::ServerState(const TestServer::Options& options)
    : options(options)
    , root(options.root, !options.caseSensitive)
    , m_version(options.version)
{
    // These are only starting values; setSettingsMapper() replaces the whole object, so fields
    // left out of the new one are gone.
    m_settingsMapper = QJsonObject{
        {QStringLiteral("PublicSharingPasswordIsRequired"), false},
        {QStringLiteral("PublicSharingAllowDownload"), true},
        {QStringLiteral("PublicSharingAllowUpload"), true},
        {QStringLiteral("PublicSharingAllowFolderSharing"), true},
        {QStringLiteral("PublicSharingAllowEdit"), true},
        {QStringLiteral("PublicSharingLinkExpiresAfterDays"), 30},
        {QStringLiteral("PublicSharingMaxNumberOfDownloads"), 0},
    };
}

bool ServerState::isKnownSession(const QString& session) const
{
    // An empty session is refused first, so that a token left empty in the options never matches a
    // request without a session.
    return !session.isEmpty() && (session == options.token || session == options.otherToken);
}

QString ServerState::userOf(const QString& session) const
{
    if (session == options.token)
        return QStringLiteral("test-user");
    if (session == options.otherToken)
        return QStringLiteral("other-user");
    return QStringLiteral("unknown");
}

QString ServerState::baseUrl() const
{
    return guardedRead(m_baseUrl);
}

void ServerState::setBaseUrl(const QString& url)
{
    guardedWrite(m_baseUrl, url);
}

QString ServerState::version() const
{
    return guardedRead(m_version);
}

void ServerState::setVersion(const QString& version)
{
    guardedWrite(m_version, version);
}

void ServerState::setSettingsMapper(const QJsonObject& settings)
{
    guardedWrite(m_settingsMapper, settings);
}

QJsonObject ServerState::settingsMapper() const
{
    return guardedRead(m_settingsMapper);
}

void ServerState::setUploadLink(const QString& pathKey, const QString& url)
{
    std::lock_guard lock(m_mutex);
    if (url.isEmpty())
        m_uploadLinks.remove(pathKey);
    else
        m_uploadLinks.insert(pathKey, url);
}

QString ServerState::uploadLinkFor(const QString& pathKey) const
{
    // The lock is held for the whole walk, so the result reflects one state of the table. For
    // "a/b/c" the keys tried are "a/b/c", "a/b", "a" and "". A link stored under the empty key
    // therefore applies to every path that has no nearer one.
    std::lock_guard lock(m_mutex);
    QString key = pathKey;
    while (true) {
        const auto it = m_uploadLinks.constFind(key);
        if (it != m_uploadLinks.cend())
            return it.value();
        // The empty key has just been looked up and has no parent, so the walk must end here or it
        // would loop forever.
        if (key.isEmpty())
            return QString();
        const qsizetype slash = key.lastIndexOf(QLatin1Char('/'));
        key = slash < 0 ? QString() : key.left(slash);
    }
}

void ServerState::setCreationTime(const QString& pathKey, const QDateTime& time)
{
    std::lock_guard lock(m_mutex);
    m_creationTimes.insert(pathKey, time);
}

QDateTime ServerState::creationTime(const QString& pathKey) const
{
    std::lock_guard lock(m_mutex);
    return m_creationTimes.value(pathKey);
}

void ServerState::addLogEntry(const QString& message)
{
    std::lock_guard lock(m_mutex);
    m_logEntries.append(message);
}

QStringList ServerState::logEntries() const
{
    return guardedRead(m_logEntries);
}

void ServerState::addOneTimePassword(const QString& password)
{
    std::lock_guard lock(m_mutex);
    m_oneTimePasswords.append(password);
}

bool ServerState::takeOneTimePassword(const QString& password)
{
    std::lock_guard lock(m_mutex);
    // Finding and removing happen under one lock, so two concurrent requests cannot both use the
    // same entry. One occurrence goes per call: a password added twice works twice.
    return m_oneTimePasswords.removeOne(password);
}

QStringList ServerState::oneTimePasswords() const
{
    return guardedRead(m_oneTimePasswords);
}

bool ServerState::sleep(int ms)
{
    std::unique_lock lock(m_mutex);
    // wait_for() returns the predicate's last value, so the result is true after the full time and
    // false on a stop. A bare wakeAll() does not shorten the wait.
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

bool ServerState::waitUntil(const std::function<bool()>& released)
{
    std::unique_lock lock(m_mutex);
    // released() runs with m_mutex held, so it must not call methods of this class that lock it:
    // the mutex is not recursive. It is tested again only after a wake-up, so whoever changes its
    // outcome must then call wakeAll().
    m_wake.wait(lock, [&] { return m_stopping || released(); });
    return !m_stopping;
}

void ServerState::wakeAll()
{
    // Taking the mutex keeps the notification from falling between a waiter's test of its
    // predicate and its going to sleep, where it would be lost.
    std::lock_guard lock(m_mutex);
    m_wake.notify_all();
}

void ServerState::setStopping(bool stopping)
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = stopping;
    }
    m_wake.notify_all();
}

bool ServerState::stopping() const
{
    std::lock_guard lock(m_mutex);
    return m_stopping;
}
