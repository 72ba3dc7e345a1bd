#pragma once

#include <QLineEdit>

/// A file-name field that, on taking focus, selects the name without its extension (the whole
/// text for a folder name, a name without extension, or one whose only dot leads).
class BKHFileNameTextField : public QLineEdit
{
    Q_OBJECT
public:
    explicit BKHFileNameTextField(QWidget* parent = nullptr);

    bool containsFolderName() const { return m_containsFolderName; }
    void setContainsFolderName(bool folder) { m_containsFolderName = folder; }

    /// The length of the preselected part of `text`.
    static qsizetype selectionLength(const QString& text, bool containsFolderName);

protected:
    void focusInEvent(QFocusEvent* event) override;

private:
    bool m_containsFolderName = false;
};
