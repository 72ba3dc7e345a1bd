#pragma once

#include <QLabel>
#include <QString>

/// A text drawn as a link (palette link colour, underlined); a click opens `href` with the user's
/// default handler. The text cannot be selected.
class HyperTextField : public QLabel
{
    Q_OBJECT
    Q_PROPERTY(QString href READ href WRITE setHref)
public:
    explicit HyperTextField(QWidget* parent = nullptr);
    explicit HyperTextField(const QString& text, QWidget* parent = nullptr);

    QString href() const { return m_href; }
    void setHref(const QString& href) { m_href = href; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString m_href;
};
