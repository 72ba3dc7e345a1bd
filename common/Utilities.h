#pragma once

#include "common/Containers.h"
#include "common/ImageUtilities.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <QVariantMap>

#include <functional>
#include <optional>

/// The machine's identity. Nothing creates an instance.
class Device {
public:
    Device() = delete;

    /// The platform UUID as upper-case text (8-4-4-4-12), or nothing when the machine has none.
    static std::optional<QString> platformUUID();
};

/// The UUID's 16 bytes in the order of its text form.
QByteArray uuidData(const QUuid& uuid);
/// The device-identifier form: Base64 of the 16 bytes without its last two characters (22).
QString uuidBase64String(const QUuid& uuid);
/// The device identifier of this machine, or nothing when it has no platform UUID.
std::optional<QString> deviceIdentifier();

/// "True", "true", "yes", "YES", "1" give true; "False", "false", "no", "NO", "0" false;
/// any other text nothing.
std::optional<bool> toBool(const QString& text);

enum class HMACAlgorithm { md5, sha1, sha224, sha256, sha384, sha512 };

/// The digest length in bytes (16, 20, 28, 32, 48, 64).
int digestLength(HMACAlgorithm algorithm);

/// The HMAC of the text's UTF-8 bytes under the key's UTF-8 bytes.
QByteArray hmac(const QString& text, const QString& key, HMACAlgorithm algorithm);

/// Base64 (padded) of the HMAC of the text's UTF-8 bytes under the key's UTF-8 bytes.
QString hmacBase64(const QString& text, const QString& key, HMACAlgorithm algorithm);

/// The path's last component rebuilt as name + "." + extension ("README" gives "README.").
QString fileNameWithExtension(const QString& path);

// The keys of the attribute maps below.
namespace FileAttributeKey {
inline const QString type = QStringLiteral("type");
inline const QString size = QStringLiteral("size");
inline const QString modificationDate = QStringLiteral("modificationDate");
inline const QString creationDate = QStringLiteral("creationDate");
inline const QString posixPermissions = QStringLiteral("posixPermissions");
inline const QString ownerAccountName = QStringLiteral("ownerAccountName");
inline const QString groupOwnerAccountName = QStringLiteral("groupOwnerAccountName");
inline const QString appendOnly = QStringLiteral("appendOnly");
inline const QString immutable = QStringLiteral("immutable");
} // namespace FileAttributeKey

// The values of FileAttributeKey::type.
namespace FileAttributeType {
inline const QString regular = QStringLiteral("regular");
inline const QString directory = QStringLiteral("directory");
inline const QString symbolicLink = QStringLiteral("symbolicLink");
inline const QString unknown = QStringLiteral("unknown");
} // namespace FileAttributeType

/// The item's attributes, or nothing; a failure writes one "FileAttribute error: …" line to
/// standard output.
std::optional<QVariantMap> fileAttributes(const QString& path);
std::optional<QVariantMap> fileAttributes(const QUrl& url);

/// The modification date, or nothing.
std::optional<QDateTime> modificationDate(const QString& path);

/// The size in bytes; 0 when it cannot be read.
quint64 fileSize(const QString& path);
quint64 fileSize(const QUrl& url);

/// "bkh.log" in the application's own folder of the user's data folder, or nothing without one.
std::optional<QUrl> logFileURL();

/// The value of the first query item named exactly `name`; nothing when there is none or it has
/// no value.
std::optional<QString> queryValue(const QUrl& url, const QString& name);

/// Runs `block` the first time `token` is seen in this process; later calls do nothing.
void once(const QString& token, const std::function<void()>& block);
/// once() with the token file + ":" + function + ":" + line.
void once(const QString& file, const QString& function, int line, const std::function<void()>& block);

/// An empty class of the interface; it has no members.
class Util {};
