#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <functional>

class Exchange;

/// Which session an endpoint needs before its handler runs.
enum class SessionRule {
    Required,  ///< "sessionId" (any case) must name a known session
    Optional,  ///< checked only when sent
    None,      ///< the handler checks what it needs itself (body sessions, signed links, public endpoints)
};

struct Route {
    SessionRule session = SessionRule::Required;
    std::function<void(Exchange&)> handle;
    /// The path key a request is about, when it is not in its "path" parameters (fault matching).
    std::function<QString(const Exchange&)> subject;
};

/// Endpoints by path, matched without regard to case as the server's routes are; prefixes serve the
/// cloud fakes whose paths carry the file's name.
class Router
{
public:
    void add(const QString& path, SessionRule rule, std::function<void(Exchange&)> handle,
             std::function<QString(const Exchange&)> subject = {});
    void addPrefix(const QString& prefix, std::function<void(Exchange&)> handle,
                   std::function<QString(const Exchange&)> subject = {});
    const Route* find(const QString& path) const;

private:
    QHash<QString, Route> m_routes;
    QList<QPair<QString, Route>> m_prefixes;
};
