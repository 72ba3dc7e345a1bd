#pragma once

#include <QUrl>

#include <functional>
#include <memory>

namespace platform {

/// Opens addresses in the user's programs. The application installs the desktop one
/// (platform/gui); tests install their own to see what would have been opened.
class Workspace
{
public:
    virtual ~Workspace() = default;

    /// Opens the address with the user's default handler (a web address in the default browser).
    /// False when the system refuses.
    virtual bool openUrl(const QUrl& url) = 0;

    using OpenDone = std::function<void(bool opened)>;
    /// Opens the address and reports on the main thread, never inside this call, whether a program
    /// took it: false when none could start or the opener gave up. By default what openUrl(url)
    /// answers.
    virtual void openUrl(const QUrl& url, OpenDone done);

    /// The installed workspace; until one is installed, one that hands the address to xdg-open.
    static std::shared_ptr<Workspace> shared();
    /// Installs `workspace` for the whole process; an empty pointer restores the default.
    static void setShared(std::shared_ptr<Workspace> workspace);
};

} // namespace platform
