#include "common/Utilities.h"

#include "platform/core/PathText.h"
#include "platform/core/SystemInfo.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QSet>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

std::optional<QString> Device::platformUUID()
{
    const std::optional<QByteArray> bytes = platform::platformUUIDBytes();
    if (!bytes || bytes->size() != 16)
        return std::nullopt;
    return QUuid::fromRfc4122(*bytes).toString(QUuid::WithoutBraces).toUpper();
}

QByteArray uuidData(const QUuid& uuid)
{
    return uuid.toRfc4122();
}

QString uuidBase64String(const QUuid& uuid)
{
    return QString::fromLatin1(uuidData(uuid).toBase64()).chopped(2);
}

std::optional<QString> deviceIdentifier()
{
    const std::optional<QString> text = Device::platformUUID();
    if (!text)
        return std::nullopt;
    return uuidBase64String(QUuid::fromString(*text));
}

std::optional<bool> toBool(const QString& text)
{
    static const QSet<QString> yes{QStringLiteral("True"), QStringLiteral("true"),
                                   QStringLiteral("yes"), QStringLiteral("YES"),
                                   QStringLiteral("1")};
    static const QSet<QString> no{QStringLiteral("False"), QStringLiteral("false"),
                                  QStringLiteral("no"), QStringLiteral("NO"), QStringLiteral("0")};
    if (yes.contains(text))
        return true;
    if (no.contains(text))
        return false;
    return std::nullopt;
}

namespace {

QCryptographicHash::Algorithm hashOf(HMACAlgorithm algorithm)
{
    switch (algorithm) {
    case HMACAlgorithm::md5:
        return QCryptographicHash::Md5;
    case HMACAlgorithm::sha1:
        return QCryptographicHash::Sha1;
    case HMACAlgorithm::sha224:
        return QCryptographicHash::Sha224;
    case HMACAlgorithm::sha256:
        return QCryptographicHash::Sha256;
    case HMACAlgorithm::sha384:
        return QCryptographicHash::Sha384;
    case HMACAlgorithm::sha512:
        return QCryptographicHash::Sha512;
    }
    return QCryptographicHash::Sha256;
}

void reportAttributeError(const QString& path, int error)
{
    const QByteArray line = QStringLiteral("FileAttribute error: %1: %2\n")
                                .arg(path, QString::fromLocal8Bit(std::strerror(error)))
                                .toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

QString typeOf(mode_t mode)
{
    if (S_ISREG(mode))
        return FileAttributeType::regular;
    if (S_ISDIR(mode))
        return FileAttributeType::directory;
    if (S_ISLNK(mode))
        return FileAttributeType::symbolicLink;
    return FileAttributeType::unknown;
}

QDateTime timeOf(const struct timespec& time)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000,
                                          Qt::UTC);
}

} // namespace

int digestLength(HMACAlgorithm algorithm)
{
    return QCryptographicHash::hashLength(hashOf(algorithm));
}

QByteArray hmac(const QString& text, const QString& key, HMACAlgorithm algorithm)
{
    return QMessageAuthenticationCode::hash(text.toUtf8(), key.toUtf8(), hashOf(algorithm));
}

QString hmacBase64(const QString& text, const QString& key, HMACAlgorithm algorithm)
{
    return QString::fromLatin1(hmac(text, key, algorithm).toBase64());
}

QString fileNameWithExtension(const QString& path)
{
    const QString last = platform::pathtext::lastPathComponent(path);
    return platform::pathtext::deletingPathExtension(last) + QLatin1Char('.')
        + platform::pathtext::pathExtension(last);
}

std::optional<QVariantMap> fileAttributes(const QString& path)
{
    // The item itself, not what a link points to.
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        reportAttributeError(path, errno);
        return std::nullopt;
    }
    QVariantMap attributes;
    attributes.insert(FileAttributeKey::type, typeOf(info.st_mode));
    attributes.insert(FileAttributeKey::size, quint64(info.st_size));
    attributes.insert(FileAttributeKey::modificationDate, timeOf(info.st_mtim));
    const QFileInfo fileInfo(path);
    const QDateTime birth = fileInfo.birthTime();
    attributes.insert(FileAttributeKey::creationDate,
                      birth.isValid() ? birth.toUTC() : timeOf(info.st_ctim));
    attributes.insert(FileAttributeKey::posixPermissions, int(info.st_mode & 07777));
    attributes.insert(FileAttributeKey::ownerAccountName, fileInfo.owner());
    attributes.insert(FileAttributeKey::groupOwnerAccountName, fileInfo.group());
    // Write bits stand in for the append-only flag, which needs root here.
    attributes.insert(FileAttributeKey::appendOnly, (info.st_mode & 0222) == 0);
    attributes.insert(FileAttributeKey::immutable, false);
    return attributes;
}

std::optional<QVariantMap> fileAttributes(const QUrl& url)
{
    return fileAttributes(url.toLocalFile());
}

std::optional<QDateTime> modificationDate(const QString& path)
{
    const std::optional<QVariantMap> attributes = fileAttributes(path);
    if (!attributes)
        return std::nullopt;
    const QVariant value = attributes->value(FileAttributeKey::modificationDate);
    if (value.typeId() != QMetaType::QDateTime)
        return std::nullopt;
    return value.toDateTime();
}

namespace {

quint64 sizeOf(const std::optional<QVariantMap>& attributes)
{
    if (!attributes)
        return 0;
    const QVariant value = attributes->value(FileAttributeKey::size);
    return value.typeId() == QMetaType::ULongLong ? value.toULongLong() : 0;
}

} // namespace

quint64 fileSize(const QString& path)
{
    return sizeOf(fileAttributes(path));
}

quint64 fileSize(const QUrl& url)
{
    return sizeOf(fileAttributes(url));
}

std::optional<QUrl> logFileURL()
{
    const QString folder = platform::applicationSupportDirectory();
    if (folder.isEmpty())
        return std::nullopt;
    // A folder of our own: the rotation removes old archives beside the file.
    return QUrl::fromLocalFile(platform::pathtext::appendingPathComponent(
        platform::pathtext::appendingPathComponent(folder, QStringLiteral("Brackenhold")), QStringLiteral("bkh.log")));
}

std::optional<QString> queryValue(const QUrl& url, const QString& name)
{
    if (!url.isValid() || !url.hasQuery())
        return std::nullopt;
    const QString query = url.query(QUrl::FullyEncoded);
    if (query.isEmpty())
        return std::nullopt;
    for (const QString& item : query.split(QLatin1Char('&'))) {
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        const QString itemName =
            QUrl::fromPercentEncoding((equals < 0 ? item : item.left(equals)).toUtf8());
        if (itemName != name)
            continue;
        if (equals < 0)
            return std::nullopt;
        return QUrl::fromPercentEncoding(item.mid(equals + 1).toUtf8());
    }
    return std::nullopt;
}

void once(const QString& token, const std::function<void()>& block)
{
    // Recursive, so a block may itself call once().
    static std::recursive_mutex lock;
    static QSet<QString> tokens;
    std::lock_guard guard(lock);
    if (tokens.contains(token))
        return;
    tokens.insert(token);
    block();
}

void once(const QString& file, const QString& function, int line, const std::function<void()>& block)
{
    once(file + QLatin1Char(':') + function + QLatin1Char(':') + QString::number(line), block);
}
