/*
 * Wraps a supplied view in a top-level window under a header strip. showWindow() goes through
 * window(), which calls loadWindow() while no frame exists, so size, title and position are set at
 * build time and later shows keep them. updateHeaderImage() can run again at any time to pick up a
 * changed logo. The widgets are held in QPointers, which turn null when a widget is deleted
 * elsewhere.
 */
#include "platform/gui/BKHWindowController.h"

#include "platform/core/SettingsStore.h"
#include "platform/gui/HeaderView.h"
#include "platform/gui/NamedImage.h"

#include <QGuiApplication>
#include <QtMath>
#include <QScreen>
#include <QVBoxLayout>

BKHWindowController::BKHWindowController(const QString& headerImageName, QWidget* customView, bool customImage,
                                         QObject* parent)
    : QObject(parent)
    , m_headerImageName(headerImageName)
    , m_customView(customView)
    , m_customImage(customImage)
{
}

BKHWindowController::~BKHWindowController()
{
    // The layout made the custom view a child of this window, so the view goes with it.
    delete m_window;
}

QWidget* BKHWindowController::window()
{
    if (!m_window)
        loadWindow();
    return m_window;
}

void BKHWindowController::loadWindow()
{
    // A floating window: it stays above the user's other windows, as the sign-in must be seen.
    m_window = new QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    auto* layout = new QVBoxLayout(m_window);
    // The header at the very top: the window manager's title bar lies outside the window here.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_headerView = new HeaderView(m_window);
    layout->addWidget(m_headerView);
    if (!m_customImage)
        updateHeaderImage();
    if (m_customView) {
        layout->addWidget(m_customView, 1, Qt::AlignHCenter | Qt::AlignTop);
        m_customView->show();
        m_window->setWindowTitle(m_customView->windowTitle());
    }
    m_window->adjustSize();
    // Never narrower than the header's image: a small window would show only its left part.
    const QImage header = m_headerView->image();
    // An image of 200 x 114 scaled to the strip's 57 needs 57 / 114 * 200 = 100 pixels; a null
    // image has height 0 and asks for no width, which also avoids dividing by zero.
    const int headerWidth = header.height() > 0 ? qCeil(double(HeaderView::height) / header.height() * header.width()) : 0;
    m_window->setMinimumSize(m_window->sizeHint().expandedTo(QSize(headerWidth, 0)));
    if (m_window->width() < headerWidth)
        m_window->resize(headerWidth, m_window->height());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = m_window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        m_window->move(frame.topLeft());
    }
}

void BKHWindowController::showWindow()
{
    QWidget* frame = window();
    frame->show();
    frame->raise();
    frame->activateWindow();
    if (m_customView)
        m_customView->setFocus();
}

void BKHWindowController::updateHeaderImage()
{
    if (!m_headerView)
        return;
    const std::optional<QByteArray> logo =
        platform::SettingsStore::standard().data(QStringLiteral("BrandLogo"));
    QImage image;
    if (logo)
        image.loadFromData(*logo);
    // Covers both a logo that was never stored and stored bytes that do not decode.
    if (image.isNull())
        image = platform::namedImage(m_headerImageName);
    m_headerView->setImage(image);
}
