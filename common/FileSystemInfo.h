#pragma once

#include "common/BKHDateFormatter.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

// The server's file, folder and lock records. Keys match exactly; unknown keys are ignored; an
// optional field that is absent or null is empty; a missing required key or any value of the
// wrong JSON type fails the whole record (and the reply holding it).

/// The sixteen Windows file attributes, by position (not the Windows flag bits).
enum class FileAttributesD : int {
    Archive = 0,
    Compressed = 1,
    Device = 2,
    Directory = 3,
    Encrypted = 4,
    Hidden = 5,
    IntegrityStream = 6,
    Normal = 7,
    NoScrubData = 8,
    NotContentIndexed = 9,
    Offline = 10,
    ReadOnly = 11,
    ReparsePoint = 12,
    SparseFile = 13,
    System = 14,
    Temporary = 15,
};

/// The case with raw value `raw`; Normal for any number outside 0 to 15.
FileAttributesD fileAttributesFromRaw(qint64 raw);
/// Decodes a JSON integer (any integer, see fileAttributesFromRaw); anything else fails.
std::optional<FileAttributesD> decodeFileAttributes(const QJsonValue& value, QString* error = nullptr);

/// One lock of a lock list; the text is not interpreted.
struct LockInfo {
    std::optional<QString> value;

    static std::optional<LockInfo> decode(const QJsonValue& json, QString* error = nullptr);
    QJsonObject encode() const;
};

/// A file or folder as the file information and the folder listings give it; every field
/// optional. Dates pass through BKHDateFormatter.
struct FileSystemInfoEx {
    std::optional<QString> ext;
    std::optional<QString> name;
    std::optional<QString> fullPathReal;
    std::optional<QString> fullName;
    std::optional<FileAttributesD> attributes;
    std::optional<bool> isFolder;
    std::optional<QList<LockInfo>> xmlLocks;
    std::optional<QString> xmlProperties;
    std::optional<bool> officeFileOpenedDirectly;
    std::optional<bool> exists;
    std::optional<quint64> length;
    std::optional<bool> isFile;
    std::optional<bool> isLocked;
    std::optional<bool> downloadDisabled;
    std::optional<QString> wopiEditUrl;
    std::optional<bool> publicSharingDisabled;
    std::optional<QString> providerType;
    std::optional<QDateTime> creationTimeUtc;
    std::optional<QDateTime> lastWriteTimeUtc;
    std::optional<QList<LockInfo>> Locks;
    std::optional<bool> canCreateUploadSession;

    static std::optional<FileSystemInfoEx> decode(const QJsonValue& json, QString* error = nullptr);
    /// The same keys; dates in BKHDateFormatter's first form; empty fields left out.
    QJsonObject encode() const;
};

/// The reply of a block write and the file information as the block layer reads it; all four
/// keys required.
struct FileSystemInfoEx2 {
    QString Name;
    bool Exists = false;
    quint64 Length = 0;
    bool IsFile = false;
    /// The file's change date where the record carries one (a block write's answer tells what it left).
    std::optional<QDateTime> LastWriteTimeUtc;

    static std::optional<FileSystemInfoEx2> decode(const QJsonValue& json, QString* error = nullptr);
};

/// The folder information reply; only "Name" is required. Times stay the server's text.
struct FileSystemInfoEx3 {
    /// The empty record: empty texts, zero numbers, false flags, no addresses or locks.
    FileSystemInfoEx3();

    QString Name;
    std::optional<QString> Extension;
    std::optional<bool> Exists;
    std::optional<quint64> Length;
    std::optional<bool> IsFile;
    std::optional<bool> IsLocked;
    std::optional<bool> DownloadDisabled;
    std::optional<QString> CreationTimeUtc;
    std::optional<QString> LastWriteTimeUtc;
    std::optional<QString> WopiEditUrl;
    std::optional<qint64> Attributes;
    std::optional<bool> PublicSharingDisabled;
    std::optional<QString> ProviderType;
    std::optional<QString> WebUrl;
    std::optional<QList<LockInfo>> Locks;
    std::optional<bool> CanCreateUploadSession;

    static std::optional<FileSystemInfoEx3> decode(const QJsonValue& json, QString* error = nullptr);

    /// The address that opens the item in the desktop Office application for editing
    /// ("ms-word:ofe|u|<web address>", percent-encoded), or nothing for an item without a web
    /// address or with an extension other than .doc/.docx/.xls/.xlsx/.ppt/.pptx.
    std::optional<QUrl> officeEditURL() const;
};

/// The lock state of a file; all five keys required.
struct LockFile4Response {
    qint64 LocksCount = 0;
    bool LockedByMySessionId = false;
    bool LockedByMySessionIdForCoEdit = false;
    bool LockedByOtherSessionId = false;
    bool OpenedDirectly = false;

    static std::optional<LockFile4Response> decode(const QJsonValue& json, QString* error = nullptr);
    QJsonObject encode() const;
};
