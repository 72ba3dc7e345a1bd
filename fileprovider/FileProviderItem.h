#pragma once

#include "common/BKHItem.h"
#include "platform/fileprovider/FileProviderExtension.h"

#include <memory>
#include <optional>

/// One server file or folder under a parent container. Its identifier is the server path below
/// the drive's root joined by "\"; its properties are computed at every read.
class FileProviderItem : public fp::Item {
public:
    /// Items whose identifier is longer than this are read-only.
    static constexpr qsizetype longestWritableIdentifier = 230;

    FileProviderItem(std::shared_ptr<BKHItem> remoteItem, const fp::ItemIdentifier& parentItemIdentifier);

    std::shared_ptr<BKHItem> remoteItem;
    fp::ItemIdentifier parentItemIdentifierValue;
    std::optional<fp::ItemIdentifier> prevParentItemIdentifier;

    fp::ItemIdentifier itemIdentifier() const override;
    fp::ItemIdentifier parentItemIdentifier() const override { return parentItemIdentifierValue; }
    QString filename() const override;
    QString contentType() const override;
    std::optional<quint64> documentSize() const override;
    std::optional<QDateTime> creationDate() const override;
    std::optional<QDateTime> contentModificationDate() const override;
    std::optional<QDateTime> lastUsedDate() const override;
    fp::ItemVersion itemVersion() const override;
    fp::Capabilities capabilities() const override;
    std::optional<qint64> childItemCount() const override { return 0; }
    fp::FileSystemFlags fileSystemFlags() const override;
    bool isDownloaded() const override { return true; }

    /// The shortest decimal text of the seconds since 1970 that reads back the same, whole
    /// numbers with ".0"; "0.0" without a date.
    static QString versionText(const std::optional<QDateTime>& changedAt);
    /// The change date a version text of versionText() stands for, to the millisecond; nothing for
    /// an empty or unreadable text and for the text of an item without a date.
    static std::optional<QDateTime> versionDate(const QByteArray& version);
    /// The map-drive limit when set, else the server limit, else none.
    static std::optional<double> sizeLimit();
    bool isOverSizeLimit() const;
};

/// The drive's root container.
class FileProviderRoot : public fp::Item {
public:
    fp::ItemIdentifier itemIdentifier() const override { return fp::rootContainer; }
    fp::ItemIdentifier parentItemIdentifier() const override { return fp::rootContainer; }
    QString filename() const override { return QStringLiteral("Brackenhold"); }
    QString contentType() const override { return fp::contentTypeFolder; }
    fp::ItemVersion itemVersion() const override;
    fp::Capabilities capabilities() const override { return fp::Capability::allowsReading; }
    bool isDownloaded() const override { return true; }
    /// When this drive host started, which is when the drive was mounted: the server has no date
    /// for the list of shares.
    std::optional<QDateTime> contentModificationDate() const override;
};

/// The trash container.
class FileProviderTrash : public fp::Item {
public:
    fp::ItemIdentifier itemIdentifier() const override { return fp::trashContainer; }
    fp::ItemIdentifier parentItemIdentifier() const override { return fp::rootContainer; }
    QString filename() const override { return QStringLiteral("Brackenhold Trash"); }
    QString contentType() const override { return fp::contentTypeFolder; }
    fp::ItemVersion itemVersion() const override;
    fp::Capabilities capabilities() const override;
    bool isDownloaded() const override { return true; }
};
