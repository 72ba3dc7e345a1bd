/*
 * An event filter on the view looks up its top-level window again whenever the view is reparented
 * or shown, and a second filter on that window reports an accepted close.
 */
#include "signin/twofactor/WindowCloseWatch.h"

#include <QEvent>

WindowCloseWatch::WindowCloseWatch(QWidget* view, std::function<void()> closing)
    : QObject(view), m_view(view), m_closing(std::move(closing))
{
    view->installEventFilter(this);
    follow();
}

void WindowCloseWatch::follow()
{
    QWidget* window = m_view->window();
    if (window == m_window)
        return;
    // While the view is itself the window, its filter must stay installed, or later reparenting
    // would go unseen.
    if (m_window && m_window != m_view)
        m_window->removeEventFilter(this);
    m_window = window;
    if (m_window != m_view)
        m_window->installEventFilter(this);
}

bool WindowCloseWatch::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_view && (event->type() == QEvent::ParentChange || event->type() == QEvent::Show))
        follow();
    else if (watched == m_window && event->type() == QEvent::Close && event->isAccepted())
        m_closing();
    return false;
}
