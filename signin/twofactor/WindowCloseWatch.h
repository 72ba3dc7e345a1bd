#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

/// Tells of the close of the window a view lives in, whichever window that is when it closes
/// (views are put into their frame after they are made). Watches only the view's own window, so
/// other windows closing never reach it.
class WindowCloseWatch : public QObject
{
public:
    WindowCloseWatch(QWidget* view, std::function<void()> closing);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();

    QWidget* m_view;
    QPointer<QWidget> m_window;
    std::function<void()> m_closing;
};
