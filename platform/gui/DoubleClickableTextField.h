#pragma once

#include <QLineEdit>

/// A read-only field that becomes editable on a double click (and stays so).
class DoubleClickableTextField : public QLineEdit
{
    Q_OBJECT
public:
    explicit DoubleClickableTextField(QWidget* parent = nullptr);

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};
