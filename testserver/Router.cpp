#include "testserver/Router.h"

void Router::add(const QString& path, SessionRule rule, std::function<void(Exchange&)> handle,
                 std::function<QString(const Exchange&)> subject)
{
    m_routes.insert(path.toLower(), Route{rule, std::move(handle), std::move(subject)});
}

void Router::addPrefix(const QString& prefix, std::function<void(Exchange&)> handle,
                       std::function<QString(const Exchange&)> subject)
{
    m_prefixes.append({prefix.toLower(), Route{SessionRule::None, std::move(handle), std::move(subject)}});
}

const Route* Router::find(const QString& path) const
{
    const QString lower = path.toLower();
    const auto it = m_routes.constFind(lower);
    if (it != m_routes.cend())
        return &it.value();
    for (const auto& [prefix, route] : m_prefixes) {
        if (lower.startsWith(prefix))
            return &route;
    }
    return nullptr;
}
