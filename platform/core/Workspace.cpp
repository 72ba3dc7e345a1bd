#include "platform/core/Workspace.h"

#include <QProcess>

#include <mutex>

namespace platform {

namespace {

class XdgOpenWorkspace : public Workspace
{
public:
    bool openUrl(const QUrl& url) override
    {
        if (!url.isValid() || url.scheme().isEmpty())
            return false;
        // An argument list, never a shell line: the address cannot become a command.
        return QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
    }
};

std::mutex workspaceMutex;

std::shared_ptr<Workspace>& installed()
{
    static std::shared_ptr<Workspace> workspace = std::make_shared<XdgOpenWorkspace>();
    return workspace;
}

} // namespace

std::shared_ptr<Workspace> Workspace::shared()
{
    std::lock_guard lock(workspaceMutex);
    return installed();
}

void Workspace::setShared(std::shared_ptr<Workspace> workspace)
{
    std::lock_guard lock(workspaceMutex);
    installed() = workspace ? std::move(workspace) : std::make_shared<XdgOpenWorkspace>();
}

} // namespace platform
