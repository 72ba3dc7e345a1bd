#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <mutex>

/// The server's file locks, kept per session.
class LockTable
{
public:
    struct Lock {
        QString session;
        bool coEdit = false;
        QString owner;
    };

    /// Takes a lock. A plain lock needs the file free of other sessions' locks; a co-editing lock only
    /// of their plain locks. Locking again in the same session succeeds (and may change the kind).
    bool lock(const QString& pathKey, const QString& session, bool coEdit, const QString& owner);
    /// Releases the session's lock; false when it held none.
    bool unlock(const QString& pathKey, const QString& session);
    QList<Lock> locks(const QString& pathKey) const;
    /// Drops every lock on the path and below it (after a delete or a move).
    void forget(const QString& pathKey);
    void clear();

    /// The "LockFile4"/"IsLocked2" record for `session`; `lockedElsewhere` counts as one more lock by
    /// another session (the IsLocked fixture).
    QJsonObject stateRecord(const QString& pathKey, const QString& session, bool lockedElsewhere) const;

private:
    mutable std::mutex m_mutex;
    QHash<QString, QList<Lock>> m_locks;
};
