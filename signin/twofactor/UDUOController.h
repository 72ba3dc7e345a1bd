#pragma once

#include <QUrl>
#include <QWidget>

class AuthDelegate;
class QWebEngineView;

/// The web two-factor window: the server's own two-factor page, zoomed to fit, whose final page
/// hands the new session to the delegate. Only a final page of the server that opened it counts.
class UDUOController : public QWidget
{
    Q_OBJECT
public:
    /// Zooms the document to fit the window (at most 95 %); run after every finished page.
    static const QString fitPageScript;
    static constexpr QSize windowSize{800, 620};

    /// A visible window loading `url`; the caller sets the delegate.
    static UDUOController* open(const QUrl& url);

    AuthDelegate* delegate = nullptr;
    QWebEngineView* webView() const { return m_webView; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    explicit UDUOController(const QUrl& origin);
    void didFinish();
    void didFail(const QString& error);
    bool isFinalPage(const QUrl& url) const;

    QWebEngineView* m_webView = nullptr;
    QUrl m_origin;
    // The final page or a failed load has been told: the close that follows is not the user's.
    bool m_told = false;
};
