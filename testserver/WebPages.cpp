// The web pages the client hands to the user's browser: the web viewer and Office Online.

#include "testserver/Endpoints.h"
#include "testserver/Exchange.h"
#include "testserver/Router.h"
#include "testserver/ServerState.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>

#include <sys/stat.h>

namespace {

// Escapes both texts, so a path with "<" or "&" shows as it is spelled.
QByteArray page(const QString& title, const QString& text)
{
    return (QStringLiteral("<!DOCTYPE html><html><head><title>") + title.toHtmlEscaped()
            + QStringLiteral("</title></head><body><p>") + text.toHtmlEscaped() + QStringLiteral("</p></body></html>"))
        .toUtf8();
}

/// The viewer trusts the session only with the signature made with the shared key.
void viewPage(Exchange& ex, ServerState& state)
{
    const QString session = ex.param(QStringLiteral("sess"));
    // The signature covers the session text alone, not the file id. 32 bytes of HMAC-SHA256 make
    // 44 Base64 characters, the last one "=".
    const QByteArray expected = QMessageAuthenticationCode::hash(session.toUtf8(), state.options.viewerKey.toUtf8(),
                                                                 QCryptographicHash::Sha256).toBase64();
    // Read from the raw query: the signature's "+" and "=" travel unencoded, which the decoded
    // parameters turn into a space and cut off.
    QByteArray signature;
    const QByteArray target = QByteArray::fromStdString(ex.request.target);
    // The leading "&" keeps longer names that end in "shs" from matching, and means that the
    // signature cannot be the first parameter. Without it the signature stays empty and fails the
    // comparison.
    const qsizetype at = target.indexOf("&shs=");
    if (at >= 0) {
        signature = target.mid(at + 5);
        // Cuts at the next "&", then decodes percent signs only: "ab%2Bc=&id=x" gives "ab+c=", and
        // a bare "+" stays a plus.
        signature = QByteArray::fromPercentEncoding(signature.left(signature.indexOf('&') < 0 ? signature.size() : signature.indexOf('&')));
    }
    // The session must be the server's current token as well as correctly signed; both failures
    // look the same to the browser.
    if (session != state.options.token || signature != expected)
        return ex.replyRaw(403, page(QStringLiteral("Viewer"), QStringLiteral("invalid signature")), "text/html; charset=utf-8");
    const ServerRoot::Item item = state.root.resolve(ex.param(QStringLiteral("id")));
    // A folder may resolve but is not a file, so it gets 404 too.
    if (!item.valid || !QFileInfo(item.local).isFile())
        return ex.replyRaw(404, page(QStringLiteral("Viewer"), QStringLiteral("no such file")), "text/html; charset=utf-8");
    state.addLogEntry(QStringLiteral("viewer opened ") + item.serverPath());
    ex.replyRaw(200, page(QStringLiteral("Viewer"), QStringLiteral("Viewing ") + item.serverPath()), "text/html; charset=utf-8");
}

/// Office Online takes a one-time password once.
void officePage(Exchange& ex, ServerState& state)
{
    const QString password = ex.param(QStringLiteral("openToken"));
    // The password is taken before the file is looked up, so one that is accepted is spent even if
    // the reply is 404.
    if (password.isEmpty() || !state.takeOneTimePassword(password))
        return ex.replyRaw(403, page(QStringLiteral("Office"), QStringLiteral("invalid token")), "text/html; charset=utf-8");
    const ServerRoot::Item item = state.root.resolve(ex.param(QStringLiteral("id")));
    if (!item.valid || !QFileInfo(item.local).isFile())
        return ex.replyRaw(404, page(QStringLiteral("Office"), QStringLiteral("no such file")), "text/html; charset=utf-8");
    // Logged before the reply goes out, and only for a page that opens.
    state.addLogEntry(QStringLiteral("office opened ") + item.serverPath());
    ex.replyRaw(200, page(QStringLiteral("Office"), QStringLiteral("Editing ") + item.serverPath()), "text/html; charset=utf-8");
}

/// An internal link: "id" is "dav2" and the path with "/" separators, "ho" the file's id.
void sharePage(Exchange& ex, ServerState& state)
{
    QString path = ex.param(QStringLiteral("id"));
    if (!path.startsWith(QLatin1String("dav2/")))
        return ex.replyRaw(404, page(QStringLiteral("Share"), QStringLiteral("no such file")), "text/html; charset=utf-8");
    // Drops "dav2" but keeps the slash: "dav2/docs/a.txt" becomes "/docs/a.txt".
    const ServerRoot::Item item = state.root.resolve(path.mid(4));
    struct stat st;
    // "ho" must be the inode number in decimal, so a link stops working once another file is
    // renamed over the path. stat() comes first, as "st" holds nothing before it succeeds. Folders
    // are accepted here, unlike on the other two pages.
    if (!item.valid || ::stat(QFile::encodeName(item.local).constData(), &st) != 0
        || ex.param(QStringLiteral("ho")) != QString::number(quint64(st.st_ino)))
        return ex.replyRaw(404, page(QStringLiteral("Share"), QStringLiteral("no such file")), "text/html; charset=utf-8");
    state.addLogEntry(QStringLiteral("share opened ") + item.serverPath());
    ex.replyRaw(200, page(QStringLiteral("Share"), QStringLiteral("Sharing ") + item.serverPath()), "text/html; charset=utf-8");
}

} // namespace

void registerWebPages(Router& router, ServerState& state)
{
    // The handlers keep this pointer, so the state must outlive the router. No session rule
    // applies; each page checks what its own address carries.
    ServerState* s = &state;
    router.add(QStringLiteral("/view.aspx"), SessionRule::None, [s](Exchange& ex) { viewPage(ex, *s); });
    router.add(QStringLiteral("/Office.aspx"), SessionRule::None, [s](Exchange& ex) { officePage(ex, *s); });
    router.add(QStringLiteral("/share.aspx"), SessionRule::None, [s](Exchange& ex) { sharePage(ex, *s); });
}
