#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include <optional>

/// One remote file or folder. Owners share it through std::shared_ptr and change it on one
/// thread at a time.
class BKHItem {
public:
    enum class IType { File, Dir, HLink, SLink };

    /// "FILE", "DIR", "HLINK", "SLINK".
    static QString description(IType type);

    BKHItem(IType type, const QString& name, const std::optional<QDateTime>& createdAt,
            const std::optional<QDateTime>& changedAt);

    IType type;
    QString name;
    std::optional<QDateTime> createdAt;
    std::optional<QDateTime> changedAt;
    quint64 length = 0;
    bool isLocked = false;
    bool isReadOnly = false;
    bool isWriting = false;
    bool downloadDisabled = false;
    std::optional<QString> wopiEditUrl;
    /// Stands in a listing for a blocked or oversized file; no server item has its name.
    bool isPlaceholder = false;

    /// May a file of this name or path be shown or transferred under the session's allowed and
    /// blocked file-type lists? A name is judged by its final extension; only a name whose final
    /// extension is itself a temporary one (".tmp", ".sb-…", ".mactf" and the like) passes
    /// whatever the lists say.
    static bool isAllowedItem(const QString& path);

    /// True for anything but a File; a file is judged by isAllowedItem(name).
    bool isAllowedItem() const;

    /// FileAttributeKey::creationDate / modificationDate (when present), appendOnly
    /// (= isReadOnly) and size (= length).
    QVariantMap fileAttributes() const;

    /// "{[FILE] name: a.txt, createdAt: 2024-03-05 15:07:09 +0000}" for logs; the date is shown
    /// moved by the local time zone's offset.
    QString description() const;
};
