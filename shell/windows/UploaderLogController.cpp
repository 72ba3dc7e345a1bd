/*
 * Puts an optional log text into a read-only, unwrapped text view with a Close button below it.
 * The text is taken once, at construction.
 */
#include "shell/windows/UploaderLogController.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

UploaderLogController::UploaderLogController(const std::optional<QString>& text, QWidget* parent)
    : QWidget(parent)
    , m_text(text)
    , m_textView(new QPlainTextEdit(this))
{
    setWindowTitle(QStringLiteral("Bulk Uploader Log"));
    m_textView->setReadOnly(true);
    m_textView->setLineWrapMode(QPlainTextEdit::NoWrap);
    if (m_text)
        m_textView->setPlainText(*m_text);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    connect(close, &QPushButton::clicked, this, &UploaderLogController::closePressed);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_textView, 1);
    layout->addLayout(buttons);
    resize(560, 360);
}

void UploaderLogController::closePressed()
{
    // window() is the topmost widget around this one, so the click closes the enclosing window
    // when the view is embedded and the view itself when it stands alone.
    window()->close();
}
