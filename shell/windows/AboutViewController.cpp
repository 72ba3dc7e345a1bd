/*
 * Builds the window in code and fills it from the values handed to the constructor. Both labels
 * start out with a placeholder in their text; showAboutInfo() reads that text back, puts the value
 * in and writes the result to the same label, so the labels have to exist before it runs. Copy
 * takes its text from the read-only field, not from the stored identifier.
 */
#include "shell/windows/AboutViewController.h"

#include "common/Utilities.h"
#include "platform/gui/WindowClosing.h"

#include <QClipboard>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

AboutViewController::AboutViewController(const ApplicationInfo& info, const std::optional<QString>& deviceIdentifier,
                                         QWidget* parent)
    : QWidget(parent)
    , m_info(info)
    , m_deviceIdentifier(deviceIdentifier)
    , m_titleLabel(new QLabel(QStringLiteral("Brackenhold %VERSION%"), this))
    , m_copyrightLabel(new QLabel(QStringLiteral("%COPYRIGHT%"), this))
    , m_deviceTextField(new QLineEdit(this))
    , m_copyButton(new QPushButton(QStringLiteral("Copy"), this))
{
    setWindowTitle(QStringLiteral("About Brackenhold"));
    QFont titleFont = m_titleLabel->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    m_titleLabel->setFont(titleFont);
    m_titleLabel->setAlignment(Qt::AlignCenter);
    m_copyrightLabel->setAlignment(Qt::AlignCenter);
    m_copyrightLabel->setWordWrap(true);
    m_deviceTextField->setReadOnly(true);
    // Measured in the field's own font, so the minimum grows with it: 26 letters as wide as a W.
    m_deviceTextField->setMinimumWidth(m_deviceTextField->fontMetrics().horizontalAdvance(QString(26, u'W')));

    auto* device = new QHBoxLayout;
    device->addWidget(new QLabel(QStringLiteral("Device ID:"), this));
    device->addWidget(m_deviceTextField, 1);
    device->addWidget(m_copyButton);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_titleLabel);
    layout->addWidget(m_copyrightLabel);
    layout->addSpacing(12);
    layout->addLayout(device);
    layout->addStretch(1);
    m_closeButton = addCloseControls(this, layout);

    connect(m_copyButton, &QPushButton::clicked, this, &AboutViewController::copyPressed);
    showAboutInfo();
}

std::optional<QString> AboutViewController::currentDeviceIdentifier()
{
    // Static because the constructor uses it as a default argument, where there is no object yet.
    return deviceIdentifier();
}

// Short version 1.0.0 and build 1 give a title ending in 1.0.0.1. Once filled, the labels hold no
// placeholder any more, so another call finds nothing to replace in them.
void AboutViewController::showAboutInfo()
{
    // The version stays a placeholder unless both of its halves are known.
    if (m_info.shortVersion && m_info.bundleVersion)
        m_titleLabel->setText(fillPlaceholder(m_titleLabel->text(), QStringLiteral("%VERSION%"),
                                              *m_info.shortVersion + u'.' + *m_info.bundleVersion));
    m_copyrightLabel->setText(fillPlaceholder(m_copyrightLabel->text(), QStringLiteral("%COPYRIGHT%"), m_info.copyright));
    m_deviceTextField->setText(m_deviceIdentifier.value_or(QString()));
}

void AboutViewController::copyDeviceId()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(m_deviceTextField->text());
}

void AboutViewController::copyPressed()
{
    copyDeviceId();
}
