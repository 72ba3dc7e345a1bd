/*
 * Follows the cookie signals of a web profile, keeps a list of the cookies and passes each change
 * on to the shared HTTP session at once. copyAll stores the whole list again for a given address.
 * cleanAllCookies is separate: it empties the session and, if there is one, the profile.
 */
#include "signin/WebCookieMirror.h"

#include "platform/core/Log.h"
#include "platform/core/network/HttpSession.h"

#include <QSet>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>

WebCookieMirror::WebCookieMirror(QWebEngineProfile* profile, QObject* parent) : QObject(parent)
{
    // The list is built from these signals alone, so a cookie reported before the connection is
    // missing from it.
    QWebEngineCookieStore* store = profile->cookieStore();
    connect(store, &QWebEngineCookieStore::cookieAdded, this, &WebCookieMirror::added);
    connect(store, &QWebEngineCookieStore::cookieRemoved, this, &WebCookieMirror::removed);
}

void WebCookieMirror::added(const QNetworkCookie& cookie)
{
    // Name, domain and path identify a cookie. Dropping the old entry first makes a new value
    // replace it instead of standing beside it.
    m_cookies.removeIf([&cookie](const QNetworkCookie& known) { return known.hasSameIdentifier(cookie); });
    m_cookies.append(cookie);
    platform::HttpSession::shared().insertCookie(cookie);
}

void WebCookieMirror::removed(const QNetworkCookie& cookie)
{
    m_cookies.removeIf([&cookie](const QNetworkCookie& known) { return known.hasSameIdentifier(cookie); });
    platform::HttpSession::shared().deleteCookie(cookie);
}

void WebCookieMirror::copyAll(const QUrl& url)
{
    if (!m_cookies.isEmpty())
        platform::HttpSession::shared().storeCookies(m_cookies, url);
}

void cleanAllCookies(QWebEngineProfile* profile, const QList<QNetworkCookie>& known)
{
    platform::HttpSession::shared().clearCookies();
    BKH_LOG_INFO(QStringLiteral("All cookies deleted"));
    if (!profile)
        return;
    profile->cookieStore()->deleteAllCookies();
    profile->clearHttpCache();
    profile->clearAllVisitedLinks();
    // Only the sites, never a cookie's name or value.
    QSet<QString> domains;
    // The list serves the log alone; the set names a site once however many cookies it had.
    for (const QNetworkCookie& cookie : known)
        domains.insert(cookie.domain());
    for (const QString& domain : domains)
        BKH_LOG_INFO(QStringLiteral("Cookie ::: ") + domain + QStringLiteral(" deleted"));
}
