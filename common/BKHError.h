#pragma once

#include "common/Version.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

/// An error object as the other layers pass it on: a domain, a code and a user-info map whose
/// "NSLocalizedDescription" entry is the text to show.
struct DomainError {
    QString domain;
    qint64 code = 0;
    QVariantMap userInfo;

    static inline const QString localizedDescriptionKey = QStringLiteral("NSLocalizedDescription");
    static inline const QString posixDomain = QStringLiteral("NSPOSIXErrorDomain");

    /// The user-info text under localizedDescriptionKey, or "" when there is none.
    QString localizedDescription() const;
};

/// A POSIX-domain error with `code` as its code and strerror's message as its description.
DomainError posixError(int code);

/// The program's error: one case with its values, a fixed code in the domain
/// "com.brackenhold.ErrorDomain", a description and a text for the user.
class BKHError {
public:
    enum class Kind {
        Error,
        BoolResponseFalse,
        IncorrectServerName,
        MapperClientDisabled,
        MapperClientOutdated,
        MapperClientNewer,
        LoginFailed,
        LoginFailedWithMessage,
        IncorrectCredentials,
        DeviceBlocked,
        PasswordExpired,
        AccessToShareWasNotGranted,
        StoreKeyChainDataFailed,
        RequestError,
        DUOUnknownDataResponse,
        DUORequestFailed,
        DUOAccessDenied,
        HTTPClientError,
        UnknownError,
        FileInUse,
        RootFolderIsReadOnly,
        MaxFileSizeLimitWarning,
        MaxMapDriveFileSizeLimitWarning,
        ServerReturnedMalformedObject,
        MaxPathExceeded,
        AllowedFileTypesEnabled,
        BlockedFileTypesEnabled,
        PasswordSavingDisallowed,
    };

    static BKHError Error(const QString& message);
    static BKHError BoolResponseFalse();
    static BKHError IncorrectServerName();
    static BKHError MapperClientDisabled();
    static BKHError MapperClientOutdated(const Version& maxSupported, const Version& server);
    static BKHError MapperClientNewer(const Version& minSupported, const Version& server);
    static BKHError LoginFailed();
    static BKHError LoginFailedWithMessage(const QString& text);
    static BKHError IncorrectCredentials();
    static BKHError DeviceBlocked();
    static BKHError PasswordExpired(const QString& message);
    static BKHError AccessToShareWasNotGranted();
    /// `keychainMessage` is the keychain's own text for `status` ("" when it has none).
    static BKHError StoreKeyChainDataFailed(qint32 status, const QString& keychainMessage);
    static BKHError RequestError();
    static BKHError DUOUnknownDataResponse(const QString& message);
    static BKHError DUORequestFailed(qint64 code, const QString& message, const QString& detail);
    static BKHError DUOAccessDenied(const QString& message);
    /// `error` is the underlying error's printed form.
    static BKHError HTTPClientError(const QString& error, const QString& debugDescription);
    static BKHError UnknownError();
    static BKHError FileInUse(const QString& path);
    static BKHError RootFolderIsReadOnly();
    static BKHError MaxFileSizeLimitWarning(double threshold);
    static BKHError MaxMapDriveFileSizeLimitWarning(double threshold);
    static BKHError ServerReturnedMalformedObject();
    static BKHError MaxPathExceeded();
    static BKHError AllowedFileTypesEnabled(const QStringList& list);
    static BKHError BlockedFileTypesEnabled(const QStringList& list);
    static BKHError PasswordSavingDisallowed();

    Kind kind() const { return m_kind; }

    /// The case's first text value (message, text, path, error or keychain message); "" for
    /// cases without one.
    QString message() const { return m_text; }
    /// DUORequestFailed: the detail; HTTPClientError: the debug description.
    QString detail() const { return m_detail; }
    /// DUORequestFailed: the code; StoreKeyChainDataFailed: the status.
    qint64 number() const { return m_number; }
    double threshold() const { return m_threshold; }
    QStringList list() const { return m_list; }
    /// MapperClientOutdated / MapperClientNewer: the supported limit and the server's version.
    std::optional<Version> supportedVersion() const { return m_supported; }
    std::optional<Version> serverVersion() const { return m_server; }

    static QString errorDomain();
    /// 139 plus twice the case's position: odd numbers from 139 to 193.
    int errorCode() const;
    QString description() const;
    /// The text shown to the user (translated when a translation is installed).
    QString errorDescription() const;
    /// One entry: DomainError::localizedDescriptionKey with errorDescription().
    QVariantMap errorUserInfo() const;
    DomainError toDomainError() const;

private:
    explicit BKHError(Kind kind) : m_kind(kind) {}
    static BKHError withVersions(Kind kind, const Version& supported, const Version& server);
    static BKHError withThreshold(Kind kind, double threshold);
    static BKHError withList(Kind kind, const QStringList& list);

    Kind m_kind;
    QString m_text;
    QString m_detail;
    qint64 m_number = 0;
    double m_threshold = 0;
    QStringList m_list;
    std::optional<Version> m_supported;
    std::optional<Version> m_server;
};

/// Swift-style shortest text of a double: "2048.0", "0.5", "1e+16".
QString shortestDoubleText(double value);
