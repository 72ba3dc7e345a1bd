// The server's web sign-in pages: the single-sign-on and Microsoft forms, which set a session
// cookie when submitted and send the browser on to the outcome page a test chooses, and the
// outcome pages themselves.
#include "testserver/Endpoints.h"
#include "testserver/Exchange.h"
#include "testserver/Router.h"
#include "testserver/ServerState.h"

#include <httplib.h>

namespace {

QByteArray page(const QString& title, const QString& body)
{
    return (QStringLiteral("<!DOCTYPE html><html><head><title>") + title
            + QStringLiteral("</title><style>body{font-family:sans-serif;margin:24px}"
                             "input{display:block;margin:8px 0;padding:6px;width:260px}</style></head><body>")
            + body + QStringLiteral("</body></html>"))
        .toUtf8();
}

QByteArray formPage(const QString& heading)
{
    return page(heading, QStringLiteral("<h1>") + heading
                    + QStringLiteral("</h1><form id=\"signin\" method=\"post\">"
                                     "<input name=\"UserName\" placeholder=\"User name\"/>"
                                     "<input name=\"Password\" type=\"password\" placeholder=\"Password\"/>"
                                     "<input id=\"go\" type=\"submit\" value=\"Sign in\"/></form>"));
}

} // namespace

void submitWebSignIn(Exchange& ex, ServerState& state)
{
    ex.drainBody();
    const int count = state.signIn.value(QStringLiteral("WebCookieCount")).toInt() + 1;
    state.signIn.setValue(QStringLiteral("WebCookieCount"), count);
    const QString cookie = QStringLiteral("web-cookie-%1").arg(count);
    state.signIn.setValue(QStringLiteral("WebCookie"), cookie);
    const QString chosen = state.signIn.value(QStringLiteral("WebOutcome")).toString();
    const QString target = chosen.isEmpty()
        ? QStringLiteral("/Account/LoginResponse.aspx?session=") + state.options.token + QStringLiteral("&username=")
            + (state.options.users.isEmpty() ? QStringLiteral("user") : state.options.users.constFirst().first)
        : chosen;
    ex.response.status = 302;
    ex.response.set_header("Set-Cookie", ("BkhWebSession=" + cookie + "; Path=/; HttpOnly").toStdString());
    ex.response.set_header("Location", target.toStdString());
}

void registerWebSignInPages(Router& router, ServerState& state)
{
    ServerState* s = &state;
    // The single-sign-on pages send the browser on to the sign-in form, unless the server has
    // no single sign-on and shows its own page (the client then falls back to the password form).
    for (const QString& name : {QStringLiteral("LoginMacSSO"), QStringLiteral("LoginMobileSSO")}) {
        router.add(QStringLiteral("/Account/") + name, SessionRule::None, [s, name](Exchange& ex) {
            if (s->signIn.value(QStringLiteral("WebSignInFallback")).toBool()) {
                ex.replyRaw(200, formPage(QStringLiteral("Sign in")), "text/html; charset=utf-8");
                return;
            }
            ex.response.status = 302;
            ex.response.set_header("Location", ("/Account/SSOForm?page=" + name).toStdString());
        });
    }
    router.add(QStringLiteral("/Account/SSOForm"), SessionRule::None, [s](Exchange& ex) {
        if (ex.method() == QLatin1String("POST"))
            submitWebSignIn(ex, *s);
        else
            ex.replyRaw(200, formPage(QStringLiteral("Single sign-on")), "text/html; charset=utf-8");
    });
    // Outcome pages: the client reads their addresses; what they show does not matter.
    for (const char* path : {"/Account/LoginResponse.aspx", "/account/LoginMacSSO.aspx", "/account/LoginMappedSSO.aspx",
                             "/Account/LoginError", "/Account/Reauthenticated", "/Account/Federation"}) {
        router.add(QString::fromLatin1(path), SessionRule::None, [](Exchange& ex) {
            ex.replyRaw(200, page(QStringLiteral("Signing in"), QStringLiteral("<h1>Signing in…</h1>")),
                        "text/html; charset=utf-8");
        });
    }
    // The version, quoted or bare, unless an authorisation proxy diverts the request.
    router.add(QStringLiteral("/api/v1/server/GetServerVersion"), SessionRule::None, [s](Exchange& ex) {
        const QString path = QStringLiteral("/api/v1/server/GetServerVersion");
        if (s->signIn.isDiverted(path)) {
            ex.response.status = 302;
            ex.response.set_header("Location", s->signIn.authorizationAddress().toString().toStdString());
            return;
        }
        if (s->signIn.value(QStringLiteral("ServerVersionBare")).toBool())
            ex.replyRaw(200, s->version().toUtf8(), "text/plain; charset=utf-8");
        else
            ex.replyQuoted(s->version());
    });
}
