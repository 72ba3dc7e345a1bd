#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace fp { class DomainManagerClient; }

/// What the browser needs of the drive: whether it is there, a whole download of an item, and the
/// item's path inside the mount. Completions run on the main thread.
class DriveAccess
{
public:
    using Done = std::function<void(const std::optional<QString>& error)>;
    using PathDone = std::function<void(const std::optional<QString>& path, const std::optional<QString>& error)>;
    using MountChanged = std::function<void(const std::optional<QString>& mountPath)>;

    virtual ~DriveAccess() = default;
    virtual bool available() = 0;
    virtual void requestDownload(const QString& identifier, Done done) = 0;
    virtual void userVisiblePath(const QString& identifier, PathDone done) = 0;
    /// Reports where the drive serves files: the mount folder while it is mounted and connected,
    /// none otherwise. Asks the drive once, then follows its changes; never blocks. Drives that
    /// cannot tell report nothing.
    virtual void followMount(MountChanged changed) { (void)changed; }

    /// The drive host on the session bus (tests give their host a bus name of its own).
    static std::shared_ptr<DriveAccess> hostOnBus(const QString& busName = QString());
};
