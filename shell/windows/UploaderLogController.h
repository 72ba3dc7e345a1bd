#pragma once

#include <QWidget>

#include <optional>

class QPlainTextEdit;

/// A snapshot of the bulk uploader's log, with a Close button.
class UploaderLogController : public QWidget
{
    Q_OBJECT
public:
    /// Shows `text` when there is one; otherwise the text view stays as it is made.
    explicit UploaderLogController(const std::optional<QString>& text, QWidget* parent = nullptr);

    QPlainTextEdit* textView() const { return m_textView; }
    std::optional<QString> text() const { return m_text; }

public slots:
    void closePressed();

private:
    std::optional<QString> m_text;
    QPlainTextEdit* m_textView;
};
