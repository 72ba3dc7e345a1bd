#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

// The answers of the two-factor service (or of the file server's relay), read from the object
// under a reply's "response". A required key that is missing, null or of another JSON type fails
// the record; an enumeration reads any text, mapping unknown ones to its fallback case.

enum class PreAuthResult { Auth, Allow, Deny, Enroll };
enum class AuthDeviceCapability { Auto, Push, SMS, Phone, MobileOTP };
enum class DeviceType { Phone, Token };
enum class AuthFactor { Auto, Push, Passcode, SMS, Phone };
enum class AuthResult { Allow, Deny };

QString toText(PreAuthResult value);
QString toText(AuthDeviceCapability value);
QString toText(DeviceType value);
QString toText(AuthFactor value);
QString toText(AuthResult value);
/// The case of the text; unknown texts give the fallback (Enroll, Auto, Phone, Auto, Deny).
PreAuthResult preAuthResultFromText(const QString& text);
AuthDeviceCapability authDeviceCapabilityFromText(const QString& text);
DeviceType deviceTypeFromText(const QString& text);
AuthFactor authFactorFromText(const QString& text);
AuthResult authResultFromText(const QString& text);

struct AuthDevice {
    QList<AuthDeviceCapability> capabilities;
    /// Sent back as the "device" parameter of an authentication.
    QString device;
    std::optional<QString> displayName;
    QString name;
    std::optional<QString> smsNextcode;
    QString number;
    std::optional<DeviceType> type;

    static std::optional<AuthDevice> decode(const QJsonValue& value, QString* error = nullptr);
    QJsonObject encode() const;
};

struct PreAuthResponse {
    std::optional<PreAuthResult> result;
    QString statusMsg;
    std::optional<QList<AuthDevice>> devices;
    std::optional<QString> enrollPortalUrl;

    static std::optional<PreAuthResponse> decode(const QJsonValue& value, QString* error = nullptr);
    QJsonObject encode() const;
};

/// The whole reply of the file server's PreAuth form.
struct PreAuthResponseR {
    PreAuthResponse response;

    static std::optional<PreAuthResponseR> decode(const QJsonValue& value, QString* error = nullptr);
    QJsonObject encode() const;
};

struct AuthResponse {
    AuthResult result = AuthResult::Deny;
    QString status;
    QString statusMsg;
    /// Never read from JSON and never written.
    std::optional<QString> trustedDeviceToken;

    static std::optional<AuthResponse> decode(const QJsonValue& value, QString* error = nullptr);
    QJsonObject encode() const;
};

/// The answer of ping and check. "time" counts seconds since 2001-01-01 00:00:00 UTC.
struct TimeResponse {
    QDateTime time = QDateTime::currentDateTimeUtc();

    static std::optional<TimeResponse> decode(const QJsonValue& value, QString* error = nullptr);
    QJsonObject encode() const;
};
