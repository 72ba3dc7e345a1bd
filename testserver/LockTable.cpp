#include "testserver/LockTable.h"

bool LockTable::lock(const QString& pathKey, const QString& session, bool coEdit, const QString& owner)
{
    std::lock_guard guard(m_mutex);
    QList<Lock>& locks = m_locks[pathKey];
    for (const Lock& held : locks) {
        if (held.session != session && (!coEdit || !held.coEdit))
            return false;
    }
    for (Lock& held : locks) {
        if (held.session == session) {
            held.coEdit = coEdit;
            held.owner = owner;
            return true;
        }
    }
    locks.append(Lock{session, coEdit, owner});
    return true;
}

bool LockTable::unlock(const QString& pathKey, const QString& session)
{
    std::lock_guard guard(m_mutex);
    auto it = m_locks.find(pathKey);
    if (it == m_locks.end())
        return false;
    const qsizetype removed = it->removeIf([&](const Lock& held) { return held.session == session; });
    if (it->isEmpty())
        m_locks.erase(it);
    return removed > 0;
}

QList<LockTable::Lock> LockTable::locks(const QString& pathKey) const
{
    std::lock_guard guard(m_mutex);
    return m_locks.value(pathKey);
}

void LockTable::forget(const QString& pathKey)
{
    std::lock_guard guard(m_mutex);
    const QString below = pathKey + QLatin1Char('/');
    m_locks.removeIf([&](const auto& entry) {
        return pathKey.isEmpty() || entry.key() == pathKey || entry.key().startsWith(below);
    });
}

void LockTable::clear()
{
    std::lock_guard guard(m_mutex);
    m_locks.clear();
}

QJsonObject LockTable::stateRecord(const QString& pathKey, const QString& session, bool lockedElsewhere) const
{
    const QList<Lock> held = locks(pathKey);
    bool mine = false;
    bool mineForCoEdit = false;
    bool other = lockedElsewhere;
    for (const Lock& lock : held) {
        if (lock.session == session) {
            mine = mine || !lock.coEdit;
            mineForCoEdit = mineForCoEdit || lock.coEdit;
        } else {
            other = true;
        }
    }
    return QJsonObject{
        {QStringLiteral("LocksCount"), int(held.size()) + (lockedElsewhere ? 1 : 0)},
        {QStringLiteral("LockedByMySessionId"), mine},
        {QStringLiteral("LockedByMySessionIdForCoEdit"), mineForCoEdit},
        {QStringLiteral("LockedByOtherSessionId"), other},
        {QStringLiteral("OpenedDirectly"), false},
    };
}
