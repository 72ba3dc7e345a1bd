#include "platform/core/Workspace.h"

#include "platform/core/MainThread.h"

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

void Workspace::openUrl(const QUrl& url, OpenDone done)
{
    const bool opened = openUrl(url);
    if (done)
        postToMain([done, opened] { done(opened); });
}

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
