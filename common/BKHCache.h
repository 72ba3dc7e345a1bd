#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <any>
#include <functional>
#include <mutex>

/// A string-keyed dictionary of values of any type, guarded by its own lock. While disabled,
/// reads give nothing and writes and removals are ignored; the entries stay and reappear
/// when it is enabled again.
class BKHCache
{
public:
    /// The stored value; an empty std::any when disabled, absent, or stored empty.
    std::any object(const QString& key) const;
    /// Inserts or replaces; an empty value is kept as an entry that reads back empty.
    void setObject(const std::any& value, const QString& key);
    void removeObject(const QString& key);
    /// Replaces the stored value by change(value) in one step under the lock; an empty result, an
    /// absent key or a disabled cache leaves everything as it was.
    void updateObject(const QString& key, const std::function<std::any(const std::any&)>& change);

    bool isDisabled() const;
    void setDisabled(bool disabled);

    /// A copy of the keys, regardless of `disabled`.
    QStringList keys() const;

private:
    mutable std::mutex m_mutex;
    QHash<QString, std::any> m_storage;
    bool m_disabled = false;
};

/// The process-wide item cache (BKHItem by server path), made at first use.
BKHCache& sharedCache();
