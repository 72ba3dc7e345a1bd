#pragma once

#include <QUrl>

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

    /// The installed workspace; until one is installed, one that hands the address to xdg-open.
    static std::shared_ptr<Workspace> shared();
    /// Installs `workspace` for the whole process; an empty pointer restores the default.
    static void setShared(std::shared_ptr<Workspace> workspace);
};

} // namespace platform
