#include "signin/twofactor/UDUOController.h"

#include "platform/core/Log.h"
#include "signin/WebSignInRules.h"
#include "signin/twofactor/DuoWindowDelegates.h"

#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWebEngineView>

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
    connect(m_webView, &QWebEngineView::loadFinished, this, &UDUOController::didFinish);
}

UDUOController* UDUOController::open(const QUrl& url)
{
    auto* controller = new UDUOController(url);
    controller->show();
    controller->m_webView->load(url);
    return controller;
}

bool UDUOController::isFinalPage(const QUrl& url) const
{
    return WebSignInRules::sameOrigin(url, m_origin)
        && url.toString(QUrl::FullyEncoded).contains(QLatin1String("Account/DuoResponse.aspx?session="))
        && QUrlQuery(url).hasQueryItem(QStringLiteral("session"));
}

void UDUOController::didFinish(bool ok)
{
    if (!ok) {
        const QString error = QStringLiteral("The two-factor page could not be loaded.");
        BKH_LOG_ERROR(error + QLatin1Char(' ') + platform::logSafeUrl(m_webView->url()));
        if (delegate)
            delegate->authFinished(std::nullopt, error);
        return;
    }
    m_webView->page()->runJavaScript(fitPageScript);
    const QUrl url = m_webView->url();
    if (isFinalPage(url)) {
        const QString session = QUrlQuery(url).queryItemValue(QStringLiteral("session"), QUrl::FullyDecoded);
        if (delegate)
            delegate->authFinished(session, std::nullopt);
        close();
        return;
    }
    if (delegate)
        delegate->authFinished(std::nullopt, std::nullopt);
}
