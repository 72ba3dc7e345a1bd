#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <mutex>

/// What the sign-in endpoints answer: the users and their passwords, the Login2 scenario, the
/// configuration fields and the other sign-in replies a test chooses. Thread-safe.
class SignInState
{
public:
    /// How Login2 answers a correct password (a wrong one always gets the bad-password reply).
    enum class LoginScenario {
        Normal,
        HomeDriveLimit,      ///< "Home drive limit login"
        NoShares,            ///< account "correctcredentials" with "Unable to login"
        DeviceNotAuthorized, ///< empty token, "Device is not authorized"
        PasswordDaysLeft,    ///< a token and "Password days left: 3"
        PasswordExpired,     ///< empty token and a password notice
        TwoFactorRequired,   ///< "secureDuoRequired"
        WebServiceFailure,   ///< "Unable to login to web service"
    };

    SignInState();
    ~SignInState();

    void addUser(const QString& name, const QString& password);
    /// True for a known user with exactly this password.
    bool checkPassword(const QString& name, const QString& password) const;

    void setLoginScenario(LoginScenario scenario);
    LoginScenario loginScenario() const;

    /// Fields merged over the configurations (all three); a null value removes the field.
    void setConfigField(const QString& key, const QJsonValue& value);
    QJsonObject configFields() const;

    void setValue(const QString& name, const QJsonValue& value);
    QJsonValue value(const QString& name) const;

    void setLogo(const QByteArray& bytes);
    QByteArray logo() const;
    /// The sign-in page links its logo ("/Content/logo.png") instead of carrying it inline.
    void setLogoLinked(bool linked);
    bool logoLinked() const;

    /// Requests to `endpoint` (case-blind) are redirected to the authorisation peer, which
    /// listens on another port; empty stops the diversion.
    void setDiversion(const QString& endpoint);
    bool isDiverted(const QString& endpoint) const;
    /// "http://127.0.0.1:<other port>/oauth2/authorize?client_id=brackenhold"; starts the peer.
    QUrl authorizationAddress();

private:
    class Peer;
    mutable std::mutex m_mutex;
    QHash<QString, QString> m_users;
    LoginScenario m_scenario = LoginScenario::Normal;
    QJsonObject m_configFields;
    QJsonObject m_values;
    QByteArray m_logo;
    bool m_logoLinked = false;
    QString m_diversion;
    std::unique_ptr<Peer> m_peer;
};
