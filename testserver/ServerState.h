#pragma once

#include "testserver/Fixtures.h"
#include "testserver/LockTable.h"
#include "testserver/ServerRoot.h"
#include "testserver/SignInState.h"
#include "testserver/TestServer.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <condition_variable>
#include <functional>
#include <mutex>

class Exchange;

/// Everything the endpoints share: the served tree, the sessions, fixtures, locks and the values a
/// test sets. Safe to use from the worker threads.
class ServerState
{
public:
    explicit ServerState(const TestServer::Options& options);

    const TestServer::Options options;
    const ServerRoot root;
    Fixtures fixtures;
    /// Users, the Login2 scenario and the sign-in replies.
    SignInState signIn;
    LockTable locks;
    /// Unfinished uploads (block writes and cloud uploads) are staged here, outside the served tree.
    QTemporaryDir staging;

    bool isKnownSession(const QString& session) const;
    /// The user name behind a session, as it appears in lock records.
    QString userOf(const QString& session) const;

    QString baseUrl() const;
    void setBaseUrl(const QString& url);
    QString version() const;
    void setVersion(const QString& version);

    void setSettingsMapper(const QJsonObject& settings);
    QJsonObject settingsMapper() const;
    void setUploadLink(const QString& pathKey, const QString& url);
    /// The configured link for the path or its nearest configured ancestor; empty when none.
    QString uploadLinkFor(const QString& pathKey) const;

    /// Creation times set through SetFileDateTimeStamp (Linux keeps no settable birth time).
    void setCreationTime(const QString& pathKey, const QDateTime& time);
    QDateTime creationTime(const QString& pathKey) const;

    void addLogEntry(const QString& message);
    QStringList logEntries() const;
    void addOneTimePassword(const QString& password);
    QStringList oneTimePasswords() const;
    /// Removes the password; false when it was not issued or was used already.
    bool takeOneTimePassword(const QString& password);

    /// Waits up to `ms` milliseconds; returns early (false) when the server stops.
    bool sleep(int ms);
    /// Waits until `released()` or the server stops; false when it stopped.
    bool waitUntil(const std::function<bool()>& released);
    void wakeAll();
    void setStopping(bool stopping);
    bool stopping() const;

private:
    template <typename T>
    T guardedRead(const T& field) const
    {
        std::lock_guard lock(m_mutex);
        return field;
    }
    template <typename T, typename V>
    void guardedWrite(T& field, V&& value)
    {
        std::lock_guard lock(m_mutex);
        field = std::forward<V>(value);
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    QString m_baseUrl;
    QString m_version;
    QJsonObject m_settingsMapper;
    QMap<QString, QString> m_uploadLinks;
    QHash<QString, QDateTime> m_creationTimes;
    QStringList m_logEntries;
    QStringList m_oneTimePasswords;
};

/// Random text of letters and digits, for ids, passwords and signatures.
QString randomToken(int length);
