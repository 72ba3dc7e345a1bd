/*
 * Shows the web two-factor page in a window of its own and reports how it ends. Each finished load
 * leads to didFinish() or didFail(). A final page hands its session to the delegate and closes the
 * window, a failed load hands over an error and closes it, and other pages leave it open. m_told
 * records that an ending has been reported, so that closing the window afterwards is not taken for
 * the user giving up.
 */
#include "signin/twofactor/UDUOController.h"

#include "platform/core/Log.h"
#include "signin/WebSignInRules.h"
#include "signin/twofactor/DuoWindowDelegates.h"

#include <QCloseEvent>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>

// Shrinks the page until it fits, with a 5% margin. In a window 400 wide, content 500 wide gives
// 400 / 500 = 0.8 and a zoom of 76%; content that already fits gets 95%. The smaller of the two
// factors wins, and a window of size zero leaves the zoom untouched.
const QString UDUOController::fitPageScript = QStringLiteral(R"(
(function () {
  var root = document.documentElement, body = document.body;
  var windowWidth = root.clientWidth, windowHeight = root.clientHeight;
  var contentWidth = root.scrollWidth;
  var contentHeight = Math.max(body.scrollHeight, root.scrollHeight, body.offsetHeight, root.offsetHeight,
                               body.clientHeight, root.clientHeight);
  var floats = document.getElementsByClassName('float');
  for (var i = 0; i < floats.length; i++) {
    var child = floats[i].firstElementChild;
    if (child) {
      contentWidth = Math.max(contentWidth, child.clientWidth);
      contentHeight = Math.max(contentHeight, child.clientHeight);
    }
  }
  var widthFactor = windowWidth < contentWidth ? windowWidth / contentWidth : 1;
  var heightFactor = windowHeight < contentHeight ? windowHeight / contentHeight : 1;
  var zoom = 95.0 * Math.min(widthFactor, heightFactor);
  if (zoom > 0 && zoom < 100) {
    root.style.zoom = zoom + '%';
    body.style.overflowX = 'hidden';
    body.style.overflowY = 'hidden';
  }
})();
)");

UDUOController::UDUOController(const QUrl& origin) : QWidget(nullptr, Qt::Window), m_origin(origin)
{
    setObjectName(QStringLiteral("UDUOWindow"));
    setWindowTitle(QStringLiteral("Two-factor authentication"));
    setAttribute(Qt::WA_DeleteOnClose);
    m_webView = new QWebEngineView(this);
    // Not inspectable: no context menu, so no way to the engine's developer tools.
    m_webView->setContextMenuPolicy(Qt::NoContextMenu);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_webView);
    resize(windowSize);
    // A load that merely starts or is stopped matches neither branch and reports nothing.
    connect(m_webView->page(), &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        // A page answered with an error status is still a page the user can read and leave.
        if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus
            || (info.status() == QWebEngineLoadingInfo::LoadFailedStatus
                && info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain))
            didFinish();
        else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus)
            didFail(info.errorString());
    });
}

// The caller does not own the result: the window deletes itself on closing, so keep it in a
// QPointer. The delegate is still null on return and has to be set by the caller.
UDUOController* UDUOController::open(const QUrl& url)
{
    auto* controller = new UDUOController(url);
    controller->show();
    controller->m_webView->load(url);
    return controller;
}

// The origin test keeps a page of another site with the same path from supplying a session.
// "session" must come first in the query: "?session=ab" matches, "?x=1&session=ab" does not.
bool UDUOController::isFinalPage(const QUrl& url) const
{
    return WebSignInRules::sameOrigin(url, m_origin)
        && url.toString(QUrl::FullyEncoded).contains(QLatin1String("Account/DuoResponse.aspx?session="))
        && QUrlQuery(url).hasQueryItem(QStringLiteral("session"));
}

void UDUOController::closeEvent(QCloseEvent* event)
{
    if (!m_told && delegate) {
        m_told = true;
        delegate->authWindowClosed();
    }
    QWidget::closeEvent(event);
}

void UDUOController::didFail(const QString& error)
{
    const QString text = error.isEmpty() ? QStringLiteral("The two-factor page could not be loaded.") : error;
    BKH_LOG_ERROR(QStringLiteral("two-factor page failed: ") + text + QLatin1Char(' ')
                  + platform::logSafeUrl(m_webView->url()));
    // Set before the delegate is called, so a close() from the delegate or from below does not
    // also report authWindowClosed().
    m_told = true;
    if (delegate)
        delegate->authFinished(std::nullopt, text);
    close();
}

void UDUOController::didFinish()
{
    m_webView->page()->runJavaScript(fitPageScript);
    const QUrl url = m_webView->url();
    if (isFinalPage(url)) {
        // Full decoding gives back the session's own characters: "a%2Bb" becomes "a+b".
        const QString session = QUrlQuery(url).queryItemValue(QStringLiteral("session"), QUrl::FullyDecoded);
        m_told = true;
        if (delegate)
            delegate->authFinished(session, std::nullopt);
        close();
        return;
    }
    // m_told stays false here, so closing the window on such a page still counts as the user
    // stopping.
    if (delegate)
        delegate->authFinished(std::nullopt, std::nullopt);
}
