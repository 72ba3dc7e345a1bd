#include "common/FileSystemInfo.h"

#include "common/JsonDecode.h"


namespace {

std::optional<QDateTime> readDate(JsonReader& reader, const QString& key)
{
    return reader.optionalValue<QDateTime>(key, [](const QJsonValue& value, QString* error) {
        std::optional<QDateTime> date;
        if (value.isString())
            date = BKHDateFormatter().date(value.toString());
        if (!date && error)
            *error = QStringLiteral("not a date the server sends");
        return date;
    });
}

std::optional<QList<LockInfo>> readLocks(JsonReader& reader, const QString& key)
{
    return reader.optionalList<LockInfo>(key);
}

void putDate(QJsonObject& object, const QString& key, const std::optional<QDateTime>& value)
{
    if (value)
        object.insert(key, BKHDateFormatter().string(*value));
}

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

using JsonDecode::putIfPresent;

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

std::optional<LockInfo> LockInfo::decode(const QJsonValue& json, QString* error)
{
    JsonReader reader(json, QStringLiteral("LockInfo"));
    LockInfo lock;
    lock.value = reader.optionalText(QStringLiteral("value"));
    if (!reader.finish(error))
        return std::nullopt;
    return lock;
}

QJsonObject LockInfo::encode() const
{
    QJsonObject object;
    putIfPresent(object, QStringLiteral("value"), value);
    return object;
}

std::optional<FileSystemInfoEx> FileSystemInfoEx::decode(const QJsonValue& json, QString* error)
{
    JsonReader reader(json, QStringLiteral("FileSystemInfoEx"));
    FileSystemInfoEx info;
    info.ext = reader.optionalText(QStringLiteral("Extension"));
    info.name = reader.optionalText(QStringLiteral("Name"));
    info.creationTimeUtc = readDate(reader, QStringLiteral("CreationTimeUtc"));
    info.lastWriteTimeUtc = readDate(reader, QStringLiteral("LastWriteTimeUtc"));
    info.fullPathReal = reader.optionalText(QStringLiteral("FullPathReal"));
    info.fullName = reader.optionalText(QStringLiteral("FullName"));
    info.attributes =
        reader.optionalValue<FileAttributesD>(QStringLiteral("Attributes"), decodeFileAttributes);
    info.isFolder = reader.optionalFlag(QStringLiteral("IsFolder"));
    info.xmlLocks = readLocks(reader, QStringLiteral("XmlLocks"));
    info.xmlProperties = reader.optionalText(QStringLiteral("XmlProperties"));
    info.officeFileOpenedDirectly = reader.optionalFlag(QStringLiteral("OfficeFileOpenedDirectly"));
    info.exists = reader.optionalFlag(QStringLiteral("Exists"));
    info.length = reader.optionalUInt64(QStringLiteral("Length"));
    info.isFile = reader.optionalFlag(QStringLiteral("IsFile"));
    info.isLocked = reader.optionalFlag(QStringLiteral("IsLocked"));
    info.downloadDisabled = reader.optionalFlag(QStringLiteral("DownloadDisabled"));
    info.wopiEditUrl = reader.optionalText(QStringLiteral("WopiEditUrl"));
    info.publicSharingDisabled = reader.optionalFlag(QStringLiteral("PublicSharingDisabled"));
    info.providerType = reader.optionalText(QStringLiteral("ProviderType"));
    info.Locks = readLocks(reader, QStringLiteral("Locks"));
    info.canCreateUploadSession = reader.optionalFlag(QStringLiteral("CanCreateUploadSession"));
    if (!reader.finish(error))
        return std::nullopt;
    return info;
}

QJsonObject FileSystemInfoEx::encode() const
{
    QJsonObject object;
    putIfPresent(object, QStringLiteral("Extension"), ext);
    putIfPresent(object, QStringLiteral("Name"), name);
    putDate(object, QStringLiteral("CreationTimeUtc"), creationTimeUtc);
    putDate(object, QStringLiteral("LastWriteTimeUtc"), lastWriteTimeUtc);
    putIfPresent(object, QStringLiteral("FullPathReal"), fullPathReal);
    putIfPresent(object, QStringLiteral("FullName"), fullName);
    if (attributes)
        object.insert(QStringLiteral("Attributes"), int(*attributes));
    putIfPresent(object, QStringLiteral("IsFolder"), isFolder);
    putIfPresent(object, QStringLiteral("XmlLocks"), xmlLocks);
    putIfPresent(object, QStringLiteral("XmlProperties"), xmlProperties);
    putIfPresent(object, QStringLiteral("OfficeFileOpenedDirectly"), officeFileOpenedDirectly);
    putIfPresent(object, QStringLiteral("Exists"), exists);
    putIfPresent(object, QStringLiteral("Length"), length);
    putIfPresent(object, QStringLiteral("IsFile"), isFile);
    putIfPresent(object, QStringLiteral("IsLocked"), isLocked);
    putIfPresent(object, QStringLiteral("DownloadDisabled"), downloadDisabled);
    putIfPresent(object, QStringLiteral("WopiEditUrl"), wopiEditUrl);
    putIfPresent(object, QStringLiteral("PublicSharingDisabled"), publicSharingDisabled);
    putIfPresent(object, QStringLiteral("ProviderType"), providerType);
    putIfPresent(object, QStringLiteral("Locks"), Locks);
    putIfPresent(object, QStringLiteral("CanCreateUploadSession"), canCreateUploadSession);
    return object;
}

std::optional<FileSystemInfoEx2> FileSystemInfoEx2::decode(const QJsonValue& json, QString* error)
{
    JsonReader reader(json, QStringLiteral("FileSystemInfoEx2"));
    FileSystemInfoEx2 info;
    info.Name = reader.requiredText(QStringLiteral("Name"));
    info.Exists = reader.requiredFlag(QStringLiteral("Exists"));
    info.Length = reader.requiredUInt64(QStringLiteral("Length"));
    info.IsFile = reader.requiredFlag(QStringLiteral("IsFile"));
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
    info.Locks = readLocks(reader, QStringLiteral("Locks"));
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
