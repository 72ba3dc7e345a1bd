/*
 * Shows a message with an OK button and reports to a delegate how the window was closed. The owner
 * calls setup before each showing; OK records success and closes the window, and the close handler
 * passes the outcome on.
 */
#include "signin/twofactor/DuoEnrollViewController.h"

#include "signin/twofactor/DuoWindowDelegates.h"
#include "signin/twofactor/WindowCloseWatch.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

DuoEnrollViewController::DuoEnrollViewController(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("DuoEnrollView"));
    setWindowTitle(QStringLiteral("Two-factor enrolment"));
    m_label = new QLabel(this);
    m_label->setWordWrap(true);
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setMinimumWidth(412);
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setDefault(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 16, 24, 24);
    layout->addWidget(m_label);
    layout->addWidget(m_ok, 0, Qt::AlignHCenter);
    connect(m_ok, &QPushButton::clicked, this, &DuoEnrollViewController::onOkButton);
    new WindowCloseWatch(this, [this] { windowClosing(); });
}

// labelText is copied to the label only here, so a later change shows after the next setup.
void DuoEnrollViewController::setup()
{
    success = false;
    m_observing = true;
    m_label->setText(labelText);
}

void DuoEnrollViewController::onOkButton()
{
    // Must precede the close, whose handler reports this value.
    success = true;
    window()->close();
}

void DuoEnrollViewController::windowClosing()
{
    if (!m_observing || !delegate)
        return;
    // Cleared before the call, so that a setup made by the delegate stays in force.
    m_observing = false;
    delegate->duoEnrollWindowClosed(success);
}
