#include "common/FileSystemInfo.h"

#include "common/JsonFields.h"


namespace {

// The characters a URL query may hold unescaped.
bool isQueryAllowed(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("-._~!$&'()*+,;=:/?@").contains(c);
}

QString percentEncodeForQuery(const QString& text)
{
    static const char hex[] = "0123456789ABCDEF";
    QString result;
    for (const char c : text.toUtf8()) {
        if (isQueryAllowed(c)) {
            result += QLatin1Char(c);
        } else {
            const auto byte = static_cast<unsigned char>(c);
            result += QLatin1Char('%');
            result += QLatin1Char(hex[byte >> 4]);
            result += QLatin1Char(hex[byte & 0x0f]);
        }
    }
    return result;
}

} // namespace

using JsonDecode::decodeFields;
using JsonDecode::encodeFields;
using JsonDecode::JsonField;

FileAttributesD fileAttributesFromRaw(qint64 raw)
{
    if (raw < 0 || raw > 15)
        return FileAttributesD::Normal;
    return static_cast<FileAttributesD>(raw);
}

std::optional<FileAttributesD> decodeFileAttributes(const QJsonValue& value, QString* error)
{
    const std::optional<qint64> raw = JsonDecode::toInt64(value);
    if (!raw) {
        if (error)
            *error = QStringLiteral("FileAttributesD: expected an integer");
        return std::nullopt;
    }
    return fileAttributesFromRaw(*raw);
}

namespace {

const QList<JsonField<LockInfo>>& lockInfoFields()
{
    static const QList<JsonField<LockInfo>> fields{{"value", &LockInfo::value}};
    return fields;
}

std::optional<QDateTime> decodeDate(const QJsonValue& value, QString* error)
{
    std::optional<QDateTime> date;
    if (value.isString())
        date = BKHDateFormatter().date(value.toString());
    if (!date && error)
        *error = QStringLiteral("not a date the server sends");
    return date;
}

QJsonValue encodeDate(const QDateTime& date)
{
    return BKHDateFormatter().string(date);
}

const QList<JsonField<FileSystemInfoEx>>& fileSystemInfoExFields()
{
    using Info = FileSystemInfoEx;
    static const QList<JsonField<Info>> fields{
        {"Extension", &Info::ext},
        {"Name", &Info::name},
        {"CreationTimeUtc", &Info::creationTimeUtc, decodeDate, encodeDate},
        {"LastWriteTimeUtc", &Info::lastWriteTimeUtc, decodeDate, encodeDate},
        {"FullPathReal", &Info::fullPathReal},
        {"FullName", &Info::fullName},
        {"Attributes", &Info::attributes, decodeFileAttributes,
         [](const FileAttributesD& attributes) { return QJsonValue(int(attributes)); }},
        {"IsFolder", &Info::isFolder},
        {"XmlLocks", &Info::xmlLocks},
        {"XmlProperties", &Info::xmlProperties},
        {"OfficeFileOpenedDirectly", &Info::officeFileOpenedDirectly},
        {"Exists", &Info::exists},
        {"Length", &Info::length},
        {"IsFile", &Info::isFile},
        {"IsLocked", &Info::isLocked},
        {"DownloadDisabled", &Info::downloadDisabled},
        {"WopiEditUrl", &Info::wopiEditUrl},
        {"PublicSharingDisabled", &Info::publicSharingDisabled},
        {"ProviderType", &Info::providerType},
        {"Locks", &Info::Locks},
        {"CanCreateUploadSession", &Info::canCreateUploadSession},
    };
    return fields;
}

} // namespace

std::optional<LockInfo> LockInfo::decode(const QJsonValue& json, QString* error)
{
    return decodeFields(json, QStringLiteral("LockInfo"), LockInfo(), lockInfoFields(), error);
}

QJsonObject LockInfo::encode() const
{
    return encodeFields(*this, lockInfoFields());
}

std::optional<FileSystemInfoEx> FileSystemInfoEx::decode(const QJsonValue& json, QString* error)
{
    return decodeFields(json, QStringLiteral("FileSystemInfoEx"), FileSystemInfoEx(), fileSystemInfoExFields(), error);
}

QJsonObject FileSystemInfoEx::encode() const
{
    return encodeFields(*this, fileSystemInfoExFields());
}

std::optional<FileSystemInfoEx2> FileSystemInfoEx2::decode(const QJsonValue& json, QString* error)
{
    JsonReader reader(json, QStringLiteral("FileSystemInfoEx2"));
    FileSystemInfoEx2 info;
    info.Name = reader.requiredText(QStringLiteral("Name"));
    info.Exists = reader.requiredFlag(QStringLiteral("Exists"));
    info.Length = reader.requiredUInt64(QStringLiteral("Length"));
    info.IsFile = reader.requiredFlag(QStringLiteral("IsFile"));
    // Optional: a date the record does not carry, or not in the server's form, is only not known.
    if (const std::optional<QString> date = reader.optionalText(QStringLiteral("LastWriteTimeUtc")))
        info.LastWriteTimeUtc = BKHDateFormatter().date(*date);
    if (!reader.finish(error))
        return std::nullopt;
    return info;
}

FileSystemInfoEx3::FileSystemInfoEx3()
    : Extension(QString())
    , Exists(false)
    , Length(0)
    , IsFile(false)
    , IsLocked(false)
    , DownloadDisabled(false)
    , CreationTimeUtc(QString())
    , LastWriteTimeUtc(QString())
    , Attributes(0)
    , PublicSharingDisabled(false)
    , CanCreateUploadSession(false)
{
}

std::optional<FileSystemInfoEx3> FileSystemInfoEx3::decode(const QJsonValue& json, QString* error)
{
    JsonReader reader(json, QStringLiteral("FileSystemInfoEx3"));
    FileSystemInfoEx3 info;
    info.Name = reader.requiredText(QStringLiteral("Name"));
    info.Extension = reader.optionalText(QStringLiteral("Extension"));
    info.Exists = reader.optionalFlag(QStringLiteral("Exists"));
    info.Length = reader.optionalUInt64(QStringLiteral("Length"));
    info.IsFile = reader.optionalFlag(QStringLiteral("IsFile"));
    info.IsLocked = reader.optionalFlag(QStringLiteral("IsLocked"));
    info.DownloadDisabled = reader.optionalFlag(QStringLiteral("DownloadDisabled"));
    info.CreationTimeUtc = reader.optionalText(QStringLiteral("CreationTimeUtc"));
    info.LastWriteTimeUtc = reader.optionalText(QStringLiteral("LastWriteTimeUtc"));
    info.WopiEditUrl = reader.optionalText(QStringLiteral("WopiEditUrl"));
    info.Attributes = reader.optionalInt64(QStringLiteral("Attributes"));
    info.PublicSharingDisabled = reader.optionalFlag(QStringLiteral("PublicSharingDisabled"));
    info.ProviderType = reader.optionalText(QStringLiteral("ProviderType"));
    info.WebUrl = reader.optionalText(QStringLiteral("WebUrl"));
    info.Locks = reader.optionalList<LockInfo>(QStringLiteral("Locks"));
    info.CanCreateUploadSession = reader.optionalFlag(QStringLiteral("CanCreateUploadSession"));
    if (!reader.finish(error))
        return std::nullopt;
    return info;
}

std::optional<QUrl> FileSystemInfoEx3::officeEditURL() const
{
    if (!WebUrl)
        return std::nullopt;
    QString webAddress = *WebUrl;
    const qsizetype layouts = webAddress.indexOf(QLatin1String("_layouts"));
    if (layouts >= 0)
        webAddress = webAddress.left(layouts) + QStringLiteral("Documents/") + Name;

    QString scheme;
    const QString extension = Extension.value_or(QString());
    if (extension == QLatin1String(".doc") || extension == QLatin1String(".docx"))
        scheme = QStringLiteral("ms-word");
    else if (extension == QLatin1String(".xls") || extension == QLatin1String(".xlsx"))
        scheme = QStringLiteral("ms-excel");
    else if (extension == QLatin1String(".ppt") || extension == QLatin1String(".pptx"))
        scheme = QStringLiteral("ms-powerpoint");
    else
        return std::nullopt;

    const QUrl url(percentEncodeForQuery(scheme + QStringLiteral(":ofe|u|") + webAddress),
                   QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

std::optional<LockFile4Response> LockFile4Response::decode(const QJsonValue& json, QString* error)
{
    JsonReader reader(json, QStringLiteral("LockFile4Response"));
    LockFile4Response response;
    response.LocksCount = reader.requiredInt64(QStringLiteral("LocksCount"));
    response.LockedByMySessionId = reader.requiredFlag(QStringLiteral("LockedByMySessionId"));
    response.LockedByMySessionIdForCoEdit =
        reader.requiredFlag(QStringLiteral("LockedByMySessionIdForCoEdit"));
    response.LockedByOtherSessionId = reader.requiredFlag(QStringLiteral("LockedByOtherSessionId"));
    response.OpenedDirectly = reader.requiredFlag(QStringLiteral("OpenedDirectly"));
    if (!reader.finish(error))
        return std::nullopt;
    return response;
}

QJsonObject LockFile4Response::encode() const
{
    return QJsonObject{
        {QStringLiteral("LocksCount"), LocksCount},
        {QStringLiteral("LockedByMySessionId"), LockedByMySessionId},
        {QStringLiteral("LockedByMySessionIdForCoEdit"), LockedByMySessionIdForCoEdit},
        {QStringLiteral("LockedByOtherSessionId"), LockedByOtherSessionId},
        {QStringLiteral("OpenedDirectly"), OpenedDirectly},
    };
}
