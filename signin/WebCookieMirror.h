#pragma once

#include <QList>
#include <QNetworkCookie>
#include <QObject>
#include <QPointer>
#include <QUrl>

class QWebEngineProfile;

/// Keeps the application's HTTP session in step with the cookies the sign-in pages set in a web
/// profile, so that our own requests after a web sign-in carry the server's session cookie.
class WebCookieMirror : public QObject
{
    Q_OBJECT
public:
    WebCookieMirror(QWebEngineProfile* profile, QObject* parent = nullptr);

    /// The cookies the profile holds now, as far as it has told.
    QList<QNetworkCookie> cookies() const { return m_cookies; }
    /// Stores every cookie of the pages in the HTTP session for `url`; requests sent after this
    /// call carry them.
    void copyAll(const QUrl& url);

private:
    void added(const QNetworkCookie& cookie);
    void removed(const QNetworkCookie& cookie);

    QList<QNetworkCookie> m_cookies;
};

/// Removes every cookie of the HTTP session and everything the profile keeps of the pages
/// (cookies, cache, visited links).
void cleanAllCookies(QWebEngineProfile* profile, const QList<QNetworkCookie>& known = {});
