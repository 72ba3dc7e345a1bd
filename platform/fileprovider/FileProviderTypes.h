#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// The vocabulary of our file-provider framework: what a domain's extension and the drive host
// exchange. Values keep the raw numbers of their flag sets, since the extension reasons in them.

namespace fp {

using ItemIdentifier = QString;

// Fixed container identifiers. Each begins with "/", which no server name can hold, so no share
// or path can take one.
inline const ItemIdentifier rootContainer = QStringLiteral("/root");
inline const ItemIdentifier trashContainer = QStringLiteral("/trash");
inline const ItemIdentifier workingSet = QStringLiteral("/workingset");

inline const QString contentTypeFolder = QStringLiteral("public.folder");
inline const QString contentTypeItem = QStringLiteral("public.item");

struct ItemVersion {
    QByteArray contentVersion;
    QByteArray metadataVersion;
    bool operator==(const ItemVersion&) const = default;
};

/// Opaque to the host; the extension chooses its bytes.
using SyncAnchor = QByteArray;
/// Opaque to the host, apart from the two initial pages it starts with.
using Page = QByteArray;
const Page& initialPageSortedByDate();
const Page& initialPageSortedByName();

namespace Capability {
enum : quint32 {
    allowsReading = 1 << 0,        // for a folder: enumerating its contents
    allowsWriting = 1 << 1,        // for a folder: adding items to it
    allowsReparenting = 1 << 2,
    allowsRenaming = 1 << 3,
    allowsTrashing = 1 << 4,
    allowsDeleting = 1 << 5,
    allowsEvicting = 1 << 6,
};
}
using Capabilities = quint32;

namespace FileSystemFlag {
enum : quint32 {
    userExecutable = 1 << 0,
    userReadable = 1 << 1,
    userWritable = 1 << 2,
    hidden = 1 << 3,
    pathExtensionHidden = 1 << 4,
};
}
using FileSystemFlags = quint32;

/// Fields a modify request changes.
namespace ItemField {
enum : quint32 {
    contents = 1 << 0,
    filename = 1 << 1,
    parentItemIdentifier = 1 << 2,
    lastUsedDate = 1 << 3,
    tagData = 1 << 4,
    favoriteRank = 1 << 5,
    creationDate = 1 << 6,
    contentModificationDate = 1 << 7,
    fileSystemFlags = 1 << 8,
    extendedAttributes = 1 << 9,
    typeAndCreator = 1 << 10,
};
}
using ItemFields = quint32;

namespace CreateItemOption {
enum : quint32 { mayAlreadyExist = 1 << 0, deletionConflicted = 1 << 1 };
}
namespace ModifyItemOption {
/// keepBoth: the contents go up beside a server file that changed since the copy was taken.
enum : quint32 { mayAlreadyExist = 1 << 0, keepBoth = 1 << 16 };
}
namespace DeleteItemOption {
enum : quint32 { recursive = 1 << 0 };
}
using CreateItemOptions = quint32;
using ModifyItemOptions = quint32;
using DeleteItemOptions = quint32;

/// An error handed from the extension to the host: a domain, a code and a text.
struct Error {
    QString domain;
    qint64 code = 0;
    QString description;
    /// The server could not be asked (an outage): nothing about the request was judged.
    bool serverUnreachable = false;

    static inline const QString fileProviderDomain = QStringLiteral("NSFileProviderErrorDomain");
    static inline const QString cocoaDomain = QStringLiteral("NSCocoaErrorDomain");
    static inline const QString posixDomain = QStringLiteral("NSPOSIXErrorDomain");
    static constexpr qint64 noSuchItemCode = -1005;
    static constexpr qint64 userCancelledCode = 3072;
    static constexpr qint64 featureUnsupportedCode = 3328;

    static Error noSuchItem();
    static Error userCancelled();
    static Error featureUnsupported();
    static Error posix(int code);

    bool isNoSuchItem() const { return domain == fileProviderDomain && code == noSuchItemCode; }
    bool isUserCancelled() const { return domain == cocoaDomain && code == userCancelledCode; }
    /// The errno the host answers a file-system call with.
    int errnoValue() const;
    QString text() const;
};

/// Who asked: the calling process of the file-system request.
struct Request {
    qint64 pid = 0;
    /// The file URL of the requesting process's executable, read from /proc when asked (while the request
    /// runs, its process is there), or nothing when it cannot be read.
    std::optional<QString> requestingExecutable() const;

    /// The request of process pid.
    static Request forProcess(qint64 pid);
};

} // namespace fp
