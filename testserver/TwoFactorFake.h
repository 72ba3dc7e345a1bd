#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>

/// A fake of the two-factor service's Auth API, version 2, for one test: its own HTTPS listener
/// on 127.0.0.1 (the run's test certificate) that checks every request's signature the way the
/// service does, and the same answers for the file server's unsigned relay. Users, devices, the
/// outcome of each factor and the passcodes are fixture values. Thread-safe.
class TwoFactorFake
{
public:
    struct Device {
        QString device;
        QString name;
        QString number;
        QString displayName;
        QString type = QStringLiteral("phone");
        QStringList capabilities;
    };
    struct User {
        /// "auth", "allow", "deny" or "enroll" (any text is sent as it is).
        QString result = QStringLiteral("auth");
        QString statusMsg = QStringLiteral("Account is active");
        QList<Device> devices;
        QString enrollPortalUrl;
    };
    struct Outcome {
        QString result = QStringLiteral("allow");
        QString status = QStringLiteral("allow");
        QString statusMsg = QStringLiteral("Success. Logging you in...");
    };
    /// One request as the fake received it.
    struct Request {
        bool routed = false;               ///< through the file server's relay
        QString method;
        QString path;                      ///< "/auth/v2/auth", "/api/v1/duo/auth", ...
        QMap<QString, QStringList> params; ///< decoded, from the query or the form body
        QMap<QString, QString> headers;    ///< names in lower case
        bool signatureValid = false;
        int status = 0;
    };

    TwoFactorFake();
    ~TwoFactorFake();
    TwoFactorFake(const TwoFactorFake&) = delete;
    TwoFactorFake& operator=(const TwoFactorFake&) = delete;

    /// Starts the HTTPS listener on an ephemeral port of 127.0.0.1.
    bool start();
    void stop();
    /// "127.0.0.1:<port>", the value of the settings' "Host"; empty before start().
    QString host() const;

    QString ikey() const;
    /// The secret key requests must be signed with.
    QString skey() const;
    void setKeys(const QString& ikey, const QString& skey);

    void setUser(const QString& username, const User& user);
    /// The answer of one factor for one user ("push", "phone", "sms"); unset factors allow.
    void setOutcome(const QString& username, const QString& factor, const Outcome& outcome);
    /// The passcode that is accepted for the user; any other is denied.
    void setPasscode(const QString& username, const QString& passcode);
    /// The next `times` requests are answered 429.
    void setRateLimited(int times);
    /// The next `times` requests get no answer until stop() (the client's time-out ends them).
    void setHanging(int times);

    /// The session the relay accepts before the exchange, and the session the exchange hands back.
    void setRoutedSessions(const QString& twoFactorSession, const QString& exchangedSession);
    QString twoFactorSession() const;
    QString exchangedSession() const;
    /// Replaces the exchange's reply (for a reply without "SessionId"); empty: the normal one.
    void setExchangeReply(const QJsonObject& reply);
    /// The public address the echo answers.
    void setPublicAddress(const QString& address);
    QString publicAddress() const;

    QList<Request> requests() const;
    void clearRequests();

    /// One answer: status, content type and body.
    struct Reply {
        int status = 200;
        QByteArray contentType = "application/json";
        QByteArray body;
    };
    /// The relay's side: answers an unsigned call of the file server ("/api/v1/duo/...").
    Reply relay(const QString& method, const QString& path, const QMap<QString, QStringList>& params,
                const QMap<QString, QString>& headers);
    /// The exchange of a session that passed its second factor on the relay.
    Reply exchange(const QString& twoFactorSession);

    /// The canonical request the service signs, with its own encoding of parameters.
    static QString canonicalRequest(const QString& date, const QString& method, const QString& host,
                                    const QString& path, const QMap<QString, QStringList>& params);

    /// Parameters of a query text or form body, "+" read as a space.
    static QMap<QString, QStringList> parseForm(const QByteArray& text);

private:
    class Private;
    std::unique_ptr<Private> d;
};
