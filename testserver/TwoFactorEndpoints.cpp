// The file server's side of two-factor sign-in: the unsigned relay under "/api/v1/duo/", the session
// exchange, the web two-factor pages, and the public-address echo the client asks before it.
#include "testserver/Endpoints.h"

#include "testserver/Exchange.h"
#include "testserver/Router.h"
#include "testserver/ServerState.h"
#include "testserver/TwoFactorFake.h"

#include <QJsonObject>
#include <QUrl>

namespace {

QString htmlEscaped(const QString& text)
{
    return text.toHtmlEscaped();
}

// Turns the HTTP exchange into the plain method, path, parameters and headers that
// TwoFactorFake::relay() takes, then sends its status, body and content type back unchanged.
void relay(Exchange& ex, TwoFactorFake& twoFactor)
{
    QMap<QString, QStringList> params;
    if (ex.method() == QLatin1String("GET")) {
        // The query stays fully encoded until parseForm() has split it, so a "%26" inside a value
        // does not act as a separator.
        params = TwoFactorFake::parseForm(QUrl(QString::fromStdString(ex.request.target)).query(QUrl::FullyEncoded).toUtf8());
    } else {
        QByteArray body;
        // A body that cannot be read within 1 MiB ends here, so the fake neither counts nor
        // records that request.
        if (!ex.readBody(&body, 1024 * 1024)) {
            ex.replyException(QStringLiteral("The request body is not valid."));
            return;
        }
        params = TwoFactorFake::parseForm(body);
    }
    QMap<QString, QString> headers;
    // Lower-case names give later lookups one spelling; of a header sent twice, the value that
    // comes last is kept.
    for (const auto& [name, value] : ex.request.headers)
        headers.insert(QString::fromStdString(name).toLower(), QString::fromStdString(value));
    const TwoFactorFake::Reply reply = twoFactor.relay(ex.method(), ex.path(), params, headers);
    ex.replyRaw(reply.status, reply.body, reply.contentType.constData());
}

} // namespace

void registerTwoFactorEndpoints(Router& router, ServerState& state, TwoFactorFake& twoFactor)
{
    // The handlers hold a reference to the fake, so it must outlive the router.
    for (const char* call : {"ping", "check", "logo", "preauth", "auth", "enroll", "enroll_status"}) {
        router.add(QStringLiteral("/api/v1/duo/") + QLatin1String(call), SessionRule::None,
                   [&twoFactor](Exchange& ex) { relay(ex, twoFactor); });
    }
    // This path lacks the "/api/v1/duo/" prefix, so the fake recognises it by its full text.
    router.add(QStringLiteral("/auth/v2/auth_status"), SessionRule::None,
               [&twoFactor](Exchange& ex) { relay(ex, twoFactor); });

    // The exchange does not pass through relay(): it uses up no rate limit or hang and does not
    // show in requests().
    router.add(QStringLiteral("/api/v1/duo/GetUserSessionId"), SessionRule::None, [&twoFactor](Exchange& ex) {
        const TwoFactorFake::Reply reply = twoFactor.exchange(ex.param(QStringLiteral("duoSessionId")));
        ex.replyRaw(reply.status, reply.body, reply.contentType.constData());
    });

    router.add(QStringLiteral("/test/public-address"), SessionRule::None, [&twoFactor](Exchange& ex) {
        ex.replyJson(QJsonObject{{QStringLiteral("ip"), twoFactor.publicAddress()}});
    });

    // The server's own two-factor page: one link that finishes it, as a user's approval would.
    router.add(QStringLiteral("/Account/DuoRequest"), SessionRule::None, [&twoFactor](Exchange& ex) {
        const QString username = ex.param(QStringLiteral("username"));
        // Percent-encoding leaves only ASCII without quotes or "&", so the link needs no
        // htmlEscaped() below.
        const QString finish = QStringLiteral("/Account/DuoResponse.aspx?session=")
            + QString::fromLatin1(QUrl::toPercentEncoding(twoFactor.exchangedSession()));
        // Both values go in with one arg() call: a user name containing "%2" stays as typed, where
        // a second arg() would replace it.
        const QString page = QStringLiteral(
            "<!DOCTYPE html><html><head><title>Two-factor sign-in</title></head><body>"
            "<div class=\"float\"><div style=\"width:640px;height:420px\">"
            "<h1>Two-factor sign-in</h1><p id=\"user\">%1</p>"
            "<a id=\"approve\" href=\"%2\">Approve</a></div></div></body></html>")
                                 .arg(htmlEscaped(username), finish);
        ex.replyRaw(200, page.toUtf8(), "text/html; charset=utf-8");
    });
    router.add(QStringLiteral("/Account/DuoResponse.aspx"), SessionRule::None, [](Exchange& ex) {
        ex.replyRaw(200, QByteArrayLiteral("<!DOCTYPE html><html><body><p>Signed in.</p></body></html>"),
                    "text/html; charset=utf-8");
    });
    (void)state;
}
