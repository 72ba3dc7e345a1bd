#include "browser/ShareController.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

ShareController::ShareController(QWidget* parent)
    : QWidget(parent)
    , m_shareUrlTextField(new QLineEdit(this))
    , m_copyButton(new QPushButton(QStringLiteral("Copy"), this))
    , m_closeButton(new QPushButton(QStringLiteral("Close"), this))
{
    setObjectName(QStringLiteral("ShareController"));
    m_shareUrlTextField->setObjectName(QStringLiteral("shareUrlTextField"));
    m_shareUrlTextField->setReadOnly(true);
    m_shareUrlTextField->setMinimumWidth(460);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Internal link to share with colleagues:"), this));
    layout->addWidget(m_shareUrlTextField);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_closeButton);
    buttons->addWidget(m_copyButton);
    m_copyButton->setDefault(true);
    layout->addLayout(buttons);
    connect(m_copyButton, &QPushButton::clicked, this, &ShareController::copyPressed);
    connect(m_closeButton, &QPushButton::clicked, this, &ShareController::closePressed);
}

void ShareController::copyPressed()
{
    QGuiApplication::clipboard()->setText(m_shareUrlTextField->text());
}

void ShareController::closePressed()
{
    window()->close();
}
