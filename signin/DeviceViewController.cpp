/*
 * Shows a message and the device identifier in a read-only field, with buttons to copy it and to
 * close the surrounding window. The constructor builds the layout and fills the field through
 * showDeviceId. copyDeviceId takes the text from the field and does not ask for the identifier
 * again, so the clipboard receives what is on screen.
 */
#include "signin/DeviceViewController.h"

#include "common/Utilities.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

DeviceViewController::DeviceViewController(QWidget* parent)
    : QWidget(parent)
    , m_deviceTextField(new QLineEdit(this))
{
    setWindowTitle(QStringLiteral("Brackenhold"));
    auto* message = new QLabel(QStringLiteral("This device is not authorized to sign in. Please send the device "
                                              "identifier below to your administrator."),
                               this);
    message->setWordWrap(true);
    m_deviceTextField->setReadOnly(true);
    m_deviceTextField->setObjectName(QStringLiteral("deviceTextField"));
    auto* copy = new QPushButton(QStringLiteral("Copy"), this);
    copy->setObjectName(QStringLiteral("copyButton"));
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(copy);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 14, 24, 14);
    layout->addWidget(message);
    layout->addWidget(m_deviceTextField);
    layout->addLayout(buttons);
    setMinimumWidth(385);

    QObject::connect(copy, &QPushButton::clicked, this, &DeviceViewController::copyDeviceId);
    QObject::connect(close, &QPushButton::clicked, this, &DeviceViewController::closePressed);
    showDeviceId();
}

void DeviceViewController::showDeviceId()
{
    // With no identifier available the field is emptied.
    m_deviceTextField->setText(deviceIdentifier().value_or(QString()));
}

void DeviceViewController::copyDeviceId()
{
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(m_deviceTextField->text());
}

void DeviceViewController::closePressed()
{
    // window() returns this widget itself when nothing encloses it, so only a separate surrounding
    // window is closed here.
    if (QWidget* frame = window(); frame && frame != this)
        frame->close();
}
