#pragma once

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <mutex>

/// Values a test pins on a path and that the server reports in that item's records.
class Fixtures
{
public:
    /// `key` is the path key of ServerRoot::Item::key().
    void set(const QString& pathKey, const QString& name, const QJsonValue& value);
    void clear();
    /// The value for the path itself or, for the share-wide names, its nearest ancestor that sets it.
    QJsonValue value(const QString& pathKey, const QString& name) const;
    bool flag(const QString& pathKey, const QString& name) const { return value(pathKey, name).toBool(); }
    /// Every value that holds for the path (its own ones and the inherited share-wide ones).
    QJsonObject effective(const QString& pathKey) const;

    /// Names that a folder passes on to everything below it.
    static bool isInherited(const QString& name);

private:
    mutable std::mutex m_mutex;
    QHash<QString, QJsonObject> m_values;
};
