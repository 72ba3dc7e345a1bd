#include "common/BKHError.h"

#include <QCoreApplication>
#include <QLocale>

#include <cmath>
#include <cstring>

namespace {

const QString outdatedText = QStringLiteral(
    "Server version does not support Brackenhold Mac Client or is disabled, Contact your systems "
    "administrator for additional information.");

} // namespace

QString DomainError::localizedDescription() const
{
    return userInfo.value(localizedDescriptionKey).toString();
}

DomainError posixError(int code)
{
    return DomainError{DomainError::posixDomain, code,
                       QVariantMap{{DomainError::localizedDescriptionKey,
                                    QString::fromLocal8Bit(std::strerror(code))}}};
}

QString shortestDoubleText(double value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    const double magnitude = std::fabs(value);
    // Plain decimals from 1e-4 up to 2^53, as the system prints doubles; exponent form outside.
    if (magnitude != 0 && (magnitude < 1e-4 || magnitude >= 9007199254740992.0))
        return QLocale::c().toString(value, 'e', QLocale::FloatingPointShortest);
    QString text = QLocale::c().toString(value, 'f', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    if (std::signbit(value) && !text.startsWith(QLatin1Char('-')))
        text.prepend(QLatin1Char('-'));
    return text;
}

#define BKH_PLAIN_CASE(Name)                                                   \
    BKHError BKHError::Name() { return BKHError(Kind::Name); }

BKH_PLAIN_CASE(BoolResponseFalse)
BKH_PLAIN_CASE(IncorrectServerName)
BKH_PLAIN_CASE(MapperClientDisabled)
BKH_PLAIN_CASE(LoginFailed)
BKH_PLAIN_CASE(IncorrectCredentials)
BKH_PLAIN_CASE(DeviceBlocked)
BKH_PLAIN_CASE(AccessToShareWasNotGranted)
BKH_PLAIN_CASE(RequestError)
BKH_PLAIN_CASE(UnknownError)
BKH_PLAIN_CASE(RootFolderIsReadOnly)
BKH_PLAIN_CASE(ServerReturnedMalformedObject)
BKH_PLAIN_CASE(MaxPathExceeded)
BKH_PLAIN_CASE(PasswordSavingDisallowed)

#undef BKH_PLAIN_CASE

#define BKH_TEXT_CASE(Name)                                                    \
    BKHError BKHError::Name(const QString& text)                               \
    {                                                                          \
        BKHError e(Kind::Name);                                                \
        e.m_text = text;                                                       \
        return e;                                                              \
    }

BKH_TEXT_CASE(Error)
BKH_TEXT_CASE(LoginFailedWithMessage)
BKH_TEXT_CASE(PasswordExpired)
BKH_TEXT_CASE(DUOUnknownDataResponse)
BKH_TEXT_CASE(DUOAccessDenied)
BKH_TEXT_CASE(FileInUse)

#undef BKH_TEXT_CASE

BKHError BKHError::withVersions(Kind kind, const Version& supported, const Version& server)
{
    BKHError e(kind);
    e.m_supported = supported;
    e.m_server = server;
    return e;
}

BKHError BKHError::withThreshold(Kind kind, double threshold)
{
    BKHError e(kind);
    e.m_threshold = threshold;
    return e;
}

BKHError BKHError::withList(Kind kind, const QStringList& list)
{
    BKHError e(kind);
    e.m_list = list;
    return e;
}

BKHError BKHError::MapperClientOutdated(const Version& maxSupported, const Version& server)
{
    return withVersions(Kind::MapperClientOutdated, maxSupported, server);
}

BKHError BKHError::MapperClientNewer(const Version& minSupported, const Version& server)
{
    return withVersions(Kind::MapperClientNewer, minSupported, server);
}

BKHError BKHError::MaxFileSizeLimitWarning(double threshold)
{
    return withThreshold(Kind::MaxFileSizeLimitWarning, threshold);
}

BKHError BKHError::MaxMapDriveFileSizeLimitWarning(double threshold)
{
    return withThreshold(Kind::MaxMapDriveFileSizeLimitWarning, threshold);
}

BKHError BKHError::AllowedFileTypesEnabled(const QStringList& list)
{
    return withList(Kind::AllowedFileTypesEnabled, list);
}

BKHError BKHError::BlockedFileTypesEnabled(const QStringList& list)
{
    return withList(Kind::BlockedFileTypesEnabled, list);
}

BKHError BKHError::StoreKeyChainDataFailed(qint32 status, const QString& keychainMessage)
{
    BKHError e(Kind::StoreKeyChainDataFailed);
    e.m_number = status;
    e.m_text = keychainMessage;
    return e;
}

BKHError BKHError::DUORequestFailed(qint64 code, const QString& message, const QString& detail)
{
    BKHError e(Kind::DUORequestFailed);
    e.m_number = code;
    e.m_text = message;
    e.m_detail = detail;
    return e;
}

BKHError BKHError::HTTPClientError(const QString& error, const QString& debugDescription)
{
    BKHError e(Kind::HTTPClientError);
    e.m_text = error;
    e.m_detail = debugDescription;
    return e;
}

QString BKHError::errorDomain()
{
    return QStringLiteral("com.brackenhold.ErrorDomain");
}

int BKHError::errorCode() const
{
    return 139 + 2 * int(m_kind);
}

QString BKHError::description() const
{
    switch (m_kind) {
    case Kind::Error:
        return QStringLiteral("Unhandled error: ") + m_text;
    case Kind::BoolResponseFalse:
        return QStringLiteral("Server returned false response.");
    case Kind::IncorrectServerName:
        return QStringLiteral("Incorrect BKH server name.");
    case Kind::MapperClientDisabled:
        return QStringLiteral("The Mapper Client is disabled on the server side.");
    case Kind::MapperClientOutdated:
    case Kind::MapperClientNewer:
        return outdatedText;
    case Kind::LoginFailed:
        return QStringLiteral("Login failed with specified credentials.");
    case Kind::LoginFailedWithMessage:
        return QStringLiteral("Login failed. Message from server: ") + m_text;
    case Kind::IncorrectCredentials:
        return QStringLiteral("Incorrect username or password!");
    case Kind::DeviceBlocked:
        return QStringLiteral("Your device is blocked!");
    case Kind::PasswordExpired:
        return QStringLiteral("Your password is expired, please contact your internal IT Department.");
    case Kind::AccessToShareWasNotGranted:
        return QStringLiteral("The System Administrator has not provisioned your account for remote "
                              "access to any shares, please contact your internal IT Department.");
    case Kind::StoreKeyChainDataFailed:
        return QStringLiteral("Error while storing data into KeyChain: ") + m_text;
    case Kind::RequestError:
        return QStringLiteral("Request failed...");
    case Kind::DUOUnknownDataResponse:
        return QStringLiteral("Responsed message from DUO could not be parsed. Message: ") + m_text
            + QStringLiteral(".");
    case Kind::DUORequestFailed:
        return QStringLiteral("DUO server returned an error(") + QString::number(m_number)
            + QStringLiteral("): ") + m_text + QStringLiteral(" with details: ") + m_detail
            + QStringLiteral(".");
    case Kind::DUOAccessDenied:
        return QStringLiteral("The user is not permitted to authenticate at this time. ") + m_text;
    case Kind::HTTPClientError:
        return QStringLiteral("Data transfer error: ") + m_text
            + QStringLiteral(" with debug description: ") + m_detail;
    case Kind::UnknownError:
        return QStringLiteral("Unknown error happened...");
    case Kind::FileInUse:
        return QStringLiteral("File at ") + m_text + QStringLiteral(" is in use.");
    case Kind::RootFolderIsReadOnly:
        return QStringLiteral("Root folder '/' is read only.");
    case Kind::MaxFileSizeLimitWarning:
        return QStringLiteral("The administrator has enabled a maximum file size of ")
            + shortestDoubleText(m_threshold) + QStringLiteral("MB");
    case Kind::MaxMapDriveFileSizeLimitWarning:
        return QStringLiteral("The administrator has enabled a maximum Map Drive file size of ")
            + shortestDoubleText(m_threshold) + QStringLiteral("MB");
    case Kind::ServerReturnedMalformedObject:
        return QStringLiteral("The server returned malformed object");
    case Kind::MaxPathExceeded:
        return QStringLiteral("The file name(s) would be too long for the destination folder. You "
                              "can shorten the file name and try again, or try a location that has "
                              "a shorter path.");
    case Kind::AllowedFileTypesEnabled:
        return QStringLiteral("The administrator has permitted only the following file types: ")
            + m_list.join(QStringLiteral(", "));
    case Kind::BlockedFileTypesEnabled:
        return QStringLiteral("The administrator has blocked the following file types when using "
                              "the mapped drive client: ")
            + m_list.join(QStringLiteral(", "));
    case Kind::PasswordSavingDisallowed:
        return QStringLiteral("The administrator has prevented password saving");
    }
    return QString();
}

QString BKHError::errorDescription() const
{
    QString text;
    switch (m_kind) {
    case Kind::MapperClientOutdated:
        text = QStringLiteral("Your server version ") + QString::number(m_server->major())
            + QStringLiteral(".") + QString::number(m_server->minor())
            + QStringLiteral(" requires a client upgrade. Please upgrade your client.");
        break;
    case Kind::LoginFailedWithMessage:
    case Kind::PasswordExpired:
        text = m_text;
        break;
    default:
        text = description();
        break;
    }
    // Without an installed translation this is the text itself.
    return QCoreApplication::translate("BKHError", text.toUtf8().constData());
}

QVariantMap BKHError::errorUserInfo() const
{
    const QString text = errorDescription();
    return QVariantMap{{DomainError::localizedDescriptionKey,
                        text.isNull() ? QStringLiteral("Unknown Error") : text}};
}

DomainError BKHError::toDomainError() const
{
    return DomainError{errorDomain(), errorCode(), errorUserInfo()};
}
