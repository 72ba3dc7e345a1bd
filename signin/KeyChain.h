#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

/// The saved password: one keyring item per user name (account) and server address as typed
/// (service), held by the Secret Service. Never a plain-text fallback. Each call waits for the
/// keyring (a local service) and must run on a thread with an event loop (the main thread).
class KeyChain
{
public:
    KeyChain() = delete;

    /// The outcome of a keyring call: 0 for success, otherwise the keyring's error number and
    /// its own message.
    struct Status {
        qint32 code = 0;
        QString message;
        bool ok() const { return code == 0; }
    };

    /// Replaces any item of that account and service with one holding `password`.
    static Status save(const QString& account, const QString& service, const QByteArray& password);
    /// The password, or nothing when there is none or the keyring cannot be reached.
    static std::optional<QByteArray> load(const QString& account, const QString& service);
    static Status remove(const QString& account, const QString& service);
};
