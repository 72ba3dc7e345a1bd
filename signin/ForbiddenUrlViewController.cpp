/*
 * Shows a message and a link above an OK button and reports the closing of the surrounding window
 * to a delegate. The close is seen by an event filter on the top-level window, so
 * observeWindowClose has to run once the view sits in that window. OK only sets success and closes
 * the window, so it reaches the delegate by the same path as the title bar's close button.
 */
#include "signin/ForbiddenUrlViewController.h"

#include "platform/gui/HyperTextField.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ForbiddenUrlViewController::ForbiddenUrlViewController(QWidget* parent)
    : QWidget(parent)
    , m_messageLabel(new QLabel(this))
    , m_urlLabel(new HyperTextField(this))
{
    setWindowTitle(QStringLiteral("Brackenhold"));
    m_messageLabel->setWordWrap(true);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 14, 24, 14);
    layout->addWidget(m_messageLabel);
    layout->addWidget(m_urlLabel);
    layout->addLayout(buttons);
    setMinimumWidth(385);
    QObject::connect(ok, &QPushButton::clicked, this, &ForbiddenUrlViewController::onOkButton);
}

ForbiddenUrlViewController::~ForbiddenUrlViewController()
{
    if (m_observedWindow)
        m_observedWindow->removeEventFilter(this);
}

void ForbiddenUrlViewController::observeWindowClose()
{
    // An OK from an earlier showing must not count for this one.
    success = false;
    if (m_observedWindow)
        m_observedWindow->removeEventFilter(this);
    // window() gives the view itself when it has no parent, so the pointer is not null here.
    m_observedWindow = window();
    m_observedWindow->installEventFilter(this);
}

void ForbiddenUrlViewController::onOkButton()
{
    success = true;
    if (QWidget* frame = window())
        frame->close();
}

bool ForbiddenUrlViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Close && watched == m_observedWindow && delegate) {
        // Removed before the call, so the delegate hears of each shown window once.
        m_observedWindow->removeEventFilter(this);
        m_observedWindow = nullptr;
        delegate->forbiddenUrlViewClosed();
    }
    return QWidget::eventFilter(watched, event);
}
