#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QDBusPendingCall;

namespace fp {

/// The application's side of the drive host's control interface (DomainControl.h). Every call
/// returns at once; its completion runs later on this object's thread with the error text, or
/// nothing on success. Adding a domain starts the host first when it is not on the bus.
class DomainManagerClient : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(const std::optional<QString>& error)>;
    using TextDone = std::function<void(const std::optional<QString>& value, const std::optional<QString>& error)>;
    using StateDone = std::function<void(bool mounted, bool connected, const QString& mountPath)>;

    /// busName: the host's bus name (tests give each host one of its own).
    explicit DomainManagerClient(QObject* parent = nullptr, const QString& busName = QString());

    /// The host beside our own executable, else in the build tree we run from; empty when none.
    static QString hostExecutable();

    /// Where addDomain takes the session token it hands the host before mounting; without a
    /// source, or when it gives nothing, no token is handed over.
    void setSessionTokenSource(std::function<std::optional<QString>()> source) { m_sessionToken = std::move(source); }

    /// Mounts the drive; `done` gets the mount folder. The token goes only to a host that is our
    /// own program run by this user; any other owner of the bus name gets nothing.
    void addDomain(const QString& identifier, const QString& displayName, TextDone done);
    /// Unmounts; nothing to do when the host is not running.
    void removeAllDomains(Done done);
    void signalEnumerator(const QString& containerIdentifier, Done done);
    void reconnect(Done done);
    void disconnect(const QString& reason, Done done);
    /// `done` gets the item's file URL inside the mount.
    void getUserVisibleURL(const QString& itemIdentifier, TextDone done);
    void requestDownload(const QString& itemIdentifier, Done done);
    /// The host's current state; a host that is not running (or fails to answer) counts as
    /// nothing mounted. Never starts the host.
    void domainState(StateDone done);

signals:
    void domainStateChanged(bool mounted, bool connected, const QString& mountPath);

private slots:
    void onDomainStateChanged(bool mounted, bool connected, const QString& mountPath);

private:
    bool hostIsRunning() const;
    /// Whether the holder of the bus name answers at all, within a few seconds.
    void pingHost(std::function<void(const std::optional<QString>& error)> answered);
    /// The bus name's owner is our own program, run by this user.
    bool hostIsOurs() const;
    void ensureHost(std::function<void(const std::optional<QString>& error)> ready);
    void send(const QString& method, const QVariantList& arguments, TextDone done);

    QString m_busName;
    // The last ping's silence, and when it was found.
    std::optional<QString> m_silence;
    QElapsedTimer m_silenceSeen;
    std::function<std::optional<QString>()> m_sessionToken;
};

} // namespace fp
