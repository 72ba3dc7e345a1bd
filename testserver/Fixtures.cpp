#include "testserver/Fixtures.h"

#include <QStringList>

namespace {
QString parentKey(const QString& key)
{
    const qsizetype slash = key.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : key.left(slash);
}
}

bool Fixtures::isInherited(const QString& name)
{
    static const QStringList names{QStringLiteral("ProviderType"), QStringLiteral("CanCreateUploadSession"),
                                   QStringLiteral("PublicSharingDisabled"), QStringLiteral("DownloadDisabled")};
    return names.contains(name);
}

void Fixtures::set(const QString& pathKey, const QString& name, const QJsonValue& value)
{
    std::lock_guard lock(m_mutex);
    QJsonObject& values = m_values[pathKey];
    if (value.isNull() || value.isUndefined())
        values.remove(name);
    else
        values.insert(name, value);
    if (values.isEmpty())
        m_values.remove(pathKey);
}

void Fixtures::clear()
{
    std::lock_guard lock(m_mutex);
    m_values.clear();
}

QJsonValue Fixtures::value(const QString& pathKey, const QString& name) const
{
    return effective(pathKey).value(name);
}

QJsonObject Fixtures::effective(const QString& pathKey) const
{
    std::lock_guard lock(m_mutex);
    QJsonObject result = m_values.value(pathKey);
    if (pathKey.isEmpty())
        return result;
    QString key = pathKey;
    do {
        key = parentKey(key);
        const QJsonObject inherited = m_values.value(key);
        for (auto it = inherited.begin(); it != inherited.end(); ++it) {
            if (isInherited(it.key()) && !result.contains(it.key()))
                result.insert(it.key(), it.value());
        }
    } while (!key.isEmpty());
    return result;
}
