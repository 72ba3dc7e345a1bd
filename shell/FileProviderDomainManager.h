#pragma once

#include "platform/fileprovider/DomainManagerClient.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

/// The application's side of the drive, over the drive host's client: operations run one at a
/// time in the order asked, each starting once the one before has answered, so a removal asked
/// after an addition always comes after it and no domain is added after a log-off. Completions run
/// on the main thread with an error text or nothing.
class FileProviderDomainManager : public QObject
{
    Q_OBJECT
public:
    using Completion = std::function<void(const std::optional<QString>& error)>;

    /// `busName`: the host's bus name (tests give theirs one of its own).
    explicit FileProviderDomainManager(const QString& busName = QString(), QObject* parent = nullptr);
    ~FileProviderDomainManager() override;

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

    /// The host's bus name.
    const QString& busName() const { return m_busName; }
    /// The executable of the program that holds the host's bus name when that program is not one
    /// of ours; nothing when the name is free or ours.
    std::optional<QString> foreignHostProgram() const;

    /// Runs the event loop until every operation asked so far has answered, at most `timeoutMs`
    /// (termination, tests).
    void waitUntilIdle(int timeoutMs = 20000);

private:
    using Operation = std::function<void(std::function<void()> next)>;
    void enqueue(Operation operation);
    void runNext();
    bool hostIsRunning() const;
    /// After RemoveAllDomains the host quits; the next addition must start a new one.
    void afterHostLeft(std::function<void()> next);

    QString m_busName;
    fp::DomainManagerClient m_client;
    QList<Operation> m_queue;
    bool m_busy = false;
    /// The domain is mounted, as the host last answered.
    bool m_mounted = false;
};
