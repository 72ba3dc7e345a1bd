#pragma once

#include "common/BKHShare.h"
#include "common/Version.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The sign-in replies read as JSON records. An absent or null key leaves its field absent; a key
// present with a value of the wrong JSON type fails the whole record. Encoding writes the present
// fields under the same keys.

/// The two-factor settings: inside both configurations, and alone from GetTwoFactorAuthSettings.
/// A missing key takes its default (false, empty text).
struct TwoFactorAuthSettings {
    bool enabled = false;
    QString host;
    QString iKey;
    QString sKey;
    QString aKey;

    static std::optional<TwoFactorAuthSettings> decode(const QJsonValue& value, QString* error = nullptr);
    /// All five keys.
    QJsonObject encode() const;
};

/// The configuration of GetServerConfig.
struct BkhServerConfig {
    std::optional<bool> mapperClientEnabled;
    /// A text that forms no version decodes as 1.0.0.0; a value that is not text fails the record.
    std::optional<Version> serverVersion;
    std::optional<QString> mapperClientMinSupportedVersion;
    /// Key "TwoFactorAutSettings", as the server spells it.
    std::optional<TwoFactorAuthSettings> twoFactorAutSettings;
    /// Megabytes.
    std::optional<double> maxFileSizeLimit;
    std::optional<bool> isSuccess;
    std::optional<bool> allowPasswordSaving;
    /// Megabytes.
    std::optional<double> maxMapDriveFileSizeLimit;

    static std::optional<BkhServerConfig> decode(const QJsonValue& value, QString* error = nullptr);
    QJsonObject encode() const;
};

/// The configuration of GetServerConfig2 and GetServerConfig3.
struct BkhServerConfig2 {
    std::optional<bool> mapperClientEnabled;
    /// The version as the server wrote it.
    std::optional<QString> serverVersion;
    std::optional<QString> mapperClientMinSupportedVersion;
    std::optional<TwoFactorAuthSettings> twoFactorAutSettings;
    std::optional<double> maxFileSizeLimit;
    /// Key "MapDriveClientFileSizeLimit".
    std::optional<double> maxMapDriveFileSizeLimit;
    std::optional<bool> maxFileSizeReminderDisabled;
    std::optional<bool> allRemindersOnLoginDisabled;
    std::optional<bool> allowPasswordSaving;
    std::optional<QStringList> blockedFileTypes;
    std::optional<QStringList> allowedFileTypes;
    std::optional<QList<BKHShare>> bkhShares;
    std::optional<SingleDriveLetterConfiguration> singleDriveLetterConfiguration;
    std::optional<QString> fileTypesMessageOption;
    std::optional<QString> fileTypesCustomMessage;
    std::optional<bool> dlpEnabled;
    std::optional<bool> ssoEnabled;
    std::optional<bool> sloEnabled;
    std::optional<bool> officeOnlineEnabled;
    std::optional<bool> apiValidateChecksumBeforeSave;
    std::optional<qint64> apiChecksumFailRetries;
    std::optional<bool> apiSaveFileFirstToMemoryLaterToDisk;

    static std::optional<BkhServerConfig2> decode(const QJsonValue& value, QString* error = nullptr);
    QJsonObject encode() const;

    /// The older record the checks run on: the shared fields copied, the version parsed from its
    /// text ("1.0.0.0" when absent; absent when the text forms none), isSuccess false.
    BkhServerConfig toServerConfig() const;
};

/// The sign-in kinds of GetSupportedAuths.
struct BKHSupportedAuths {
    std::optional<bool> adfsEnabled;
    std::optional<bool> adfsRequired;
    std::optional<bool> samlEnabled;
    std::optional<bool> samlRequired;
    std::optional<bool> useCustomLoginProvider;

    static std::optional<BKHSupportedAuths> decode(const QJsonValue& value, QString* error = nullptr);
    QJsonObject encode() const;
    /// A one-line form for the log.
    QString description() const;
};

/// The session handed back after a server-routed two-factor check.
struct SessionExchangeResponse {
    std::optional<QString> sessionId;
    std::optional<QString> sessionIdHash;

    static std::optional<SessionExchangeResponse> decode(const QJsonValue& value, QString* error = nullptr);
    QJsonObject encode() const;
};
