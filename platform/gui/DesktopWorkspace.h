#pragma once

#include "platform/core/Workspace.h"

#include <QString>

namespace platform {

/// The desktop's workspace: addresses go to the desktop's opener program (xdg-open), run as a
/// process of ours so that its failure is seen. The application installs it at start with
/// `Workspace::setShared`.
class DesktopWorkspace : public Workspace
{
public:
    /// `opener`: the program given the address as its one argument; `settleMs`: how long it may
    /// still fail. An opener that runs longer (xdg-open may stay for the life of the program it
    /// started) has succeeded.
    explicit DesktopWorkspace(QString opener = QStringLiteral("xdg-open"), int settleMs = 3000);

    /// True once the opener has started; its later failure is not seen here.
    bool openUrl(const QUrl& url) override;
    /// False when the opener cannot start or ends with a non-zero status within the settle time.
    /// Main thread only; waits on nothing.
    void openUrl(const QUrl& url, OpenDone done) override;

private:
    QString m_opener;
    int m_settleMs;
};

} // namespace platform
