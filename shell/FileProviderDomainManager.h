#pragma once

#include "platform/core/Queues.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

/// The application's side of the drive: it starts the drive host (BKHFileProvider) and controls
/// it over the session bus. Operations run one at a time in the order asked, on a worker thread,
/// so a removal asked after an addition always comes after it; completions run on the main
/// thread with an error text or nothing.
class FileProviderDomainManager
{
public:
    using Completion = std::function<void(const std::optional<QString>& error)>;

    FileProviderDomainManager();
    ~FileProviderDomainManager();

    /// The identifiers of the registered domains.
    void getDomains(std::function<void(const QStringList& domains, const std::optional<QString>& error)> completion);
    /// Removes every domain, then adds the given one (starting the host when it does not run).
    void replaceDomains(const QString& identifier, const QString& displayName, Completion removed,
                        Completion added);
    void removeAllDomains(Completion completion);
    void signalEnumerator(const QString& containerIdentifier, Completion completion);
    void reconnect(Completion completion);
    void disconnect(const QString& reason, Completion completion);
    void userVisibleURL(const QString& itemIdentifier,
                        std::function<void(const std::optional<QUrl>& url, const std::optional<QString>& error)> completion);

    /// The drive host's executable: $BKH_FILEPROVIDER_PATH, else the one beside our own (in the
    /// build tree, the one the build made).
    static QString hostExecutable();
    /// Waits until every operation asked so far has run (tests, termination).
    void waitUntilIdle();

private:
    platform::SerialQueue m_queue{QStringLiteral("bkh.domain"), platform::Priority::UserInitiated};
};
