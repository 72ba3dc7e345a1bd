#pragma once

#include <QPointer>
#include <QWidget>

class HyperTextField;
class QLabel;

/// Told once when the forbidden-address dialog's window closes.
class ForbiddenUrlViewDelegate
{
public:
    virtual ~ForbiddenUrlViewDelegate() = default;
    virtual void forbiddenUrlViewClosed() = 0;
};

/// A message with a link; tells its delegate once when its window closes, by OK or otherwise.
class ForbiddenUrlViewController : public QWidget
{
    Q_OBJECT
public:
    explicit ForbiddenUrlViewController(QWidget* parent = nullptr);
    ~ForbiddenUrlViewController() override;

    QLabel* messageLabel() const { return m_messageLabel; }
    HyperTextField* urlLabel() const { return m_urlLabel; }
    ForbiddenUrlViewDelegate* delegate = nullptr;
    /// True once OK was pressed.
    bool success = false;

    /// Watches the window this view sits in for its closing.
    void observeWindowClose();
    void onOkButton();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* m_messageLabel;
    HyperTextField* m_urlLabel;
    QPointer<QWidget> m_observedWindow;
};
