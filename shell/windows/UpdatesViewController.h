#pragma once

#include "shell/windows/ApplicationInfo.h"

#include <QWidget>

class QLabel;
class QPushButton;

/// The updates window: the installed version and where updates come from. It checks nothing
/// over the network.
class UpdatesViewController : public QWidget
{
    Q_OBJECT
public:
    explicit UpdatesViewController(const ApplicationInfo& info = ApplicationInfo::current(), QWidget* parent = nullptr);

    /// Puts the short version into the header label.
    void showVersion();

    QLabel* headerLabel() const { return m_headerLabel; }
    /// Closes the window, as Escape does.
    QPushButton* closeButton() const { return m_closeButton; }

private:
    ApplicationInfo m_info;
    QLabel* m_headerLabel;
    QPushButton* m_closeButton;
};
