/*
 * Answers what the host asks about one server entry from `remoteItem` and the parent identifier,
 * adding size limits from Session and lock state from ExtensionState and Preferences. The size
 * limit shapes both the shown name and the rights, while the change date becomes the version text
 * that `versionDate()` can turn back into a date. The root and trash containers have no server
 * entry behind them and answer with constants.
 */
#include "fileprovider/FileProviderItem.h"

#include "fileprovider/ExtensionState.h"

#include "common/Preferences.h"
#include "common/Session.h"

#include <cmath>

using namespace fp::Capability;

FileProviderItem::FileProviderItem(std::shared_ptr<BKHItem> remoteItem, const fp::ItemIdentifier& parentItemIdentifier)
    : remoteItem(std::move(remoteItem))
    , parentItemIdentifierValue(parentItemIdentifier)
{
}

fp::ItemIdentifier FileProviderItem::itemIdentifier() const
{
    // Without a server item the name is empty, so below a folder the identifier ends in the
    // separator.
    const QString name = remoteItem ? remoteItem->name : QString();
    if (parentItemIdentifierValue == fp::rootContainer)
        return name;
    return parentItemIdentifierValue + QLatin1Char('\\') + name;
}

std::optional<double> FileProviderItem::sizeLimit()
{
    if (const auto limit = Session::mapDriveSizeLimit())
        return limit;
    return Session::serverFileSizeLimit();
}

bool FileProviderItem::isOverSizeLimit() const
{
    const std::optional<double> limit = sizeLimit();
    // A file exactly at the limit still passes.
    return remoteItem && limit && double(remoteItem->length) > *limit;
}

QString FileProviderItem::filename() const
{
    if (!remoteItem)
        return QString();
    // Folders are answered before the size check, so they never get the exceeded-size name. These
    // decorations stay out of `itemIdentifier()`, which keeps the plain server name.
    if (remoteItem->type == BKHItem::IType::Dir)
        return remoteItem->downloadDisabled ? remoteItem->name + QStringLiteral(" [restricted]") : remoteItem->name;
    if (isOverSizeLimit())
        return QStringLiteral("[exceeded max map drive file size][") + remoteItem->name + QLatin1Char(']');
    return remoteItem->name;
}

QString FileProviderItem::contentType() const
{
    return remoteItem && remoteItem->type == BKHItem::IType::Dir ? fp::contentTypeFolder : fp::contentTypeItem;
}

std::optional<quint64> FileProviderItem::documentSize() const
{
    return remoteItem ? std::optional<quint64>(remoteItem->length) : std::nullopt;
}

std::optional<QDateTime> FileProviderItem::creationDate() const
{
    return remoteItem ? remoteItem->createdAt : std::nullopt;
}

std::optional<QDateTime> FileProviderItem::contentModificationDate() const
{
    return remoteItem ? remoteItem->changedAt : std::nullopt;
}

std::optional<QDateTime> FileProviderItem::lastUsedDate() const
{
    return contentModificationDate();
}

QString FileProviderItem::versionText(const std::optional<QDateTime>& changedAt)
{
    const double seconds = changedAt && changedAt->isValid() ? double(changedAt->toMSecsSinceEpoch()) / 1000.0 : 0.0;
    QString text = QString::number(seconds, 'g', QLocale::FloatingPointShortest);
    // The 'g' format may pick an exponent, so such a value is written again in fixed notation:
    // 1700000000123 ms gives "1700000000.123", and 1700000000000 ms ends as "1700000000.0".
    if (text.contains(QLatin1Char('e')))
        text = QString::number(seconds, 'f', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

std::optional<QDateTime> FileProviderItem::versionDate(const QByteArray& version)
{
    bool ok = false;
    const double seconds = version.toDouble(&ok);
    // Zero is the text of a missing date, so a file dated exactly at the epoch also reads as
    // undated.
    if (!ok || seconds == 0.0)
        return std::nullopt;
    // Rounded because the product can land just under the whole millisecond, which truncation
    // would lose.
    return QDateTime::fromMSecsSinceEpoch(qRound64(seconds * 1000.0), Qt::UTC);
}

fp::ItemVersion FileProviderItem::itemVersion() const
{
    // Both halves carry the change date alone, so a difference that leaves the date untouched does
    // not show in the version.
    const QByteArray version = versionText(contentModificationDate()).toUtf8();
    return {version, version};
}

fp::Capabilities FileProviderItem::capabilities() const
{
    // The identifier's length without building it: asked for every entry the drive shows.
    const qsizetype nameSize = remoteItem ? remoteItem->name.size() : 0;
    // Must stay in step with `itemIdentifier()`; the 1 is the separator. A parent of 200
    // characters and a name of 29 make 230, still writable, while a name of 30 makes the item
    // read-only.
    const qsizetype identifierSize =
        parentItemIdentifierValue == fp::rootContainer ? nameSize : parentItemIdentifierValue.size() + 1 + nameSize;
    if (identifierSize > longestWritableIdentifier)
        return allowsReading;
    const bool downloadDisabled = remoteItem && remoteItem->downloadDisabled;
    if (remoteItem && remoteItem->type == BKHItem::IType::Dir)
        return remoteItem->isReadOnly || downloadDisabled ? allowsReading
                                                          : allowsReading | allowsWriting | allowsRenaming | allowsDeleting;
    // Not even reading is granted here, unlike for an overlong identifier.
    if (isOverSizeLimit())
        return 0;
    const fp::Capabilities full = allowsReading | allowsWriting | allowsReparenting | allowsRenaming | allowsDeleting
                                  | allowsEvicting;
    const fp::ItemIdentifier identifier = itemIdentifier();
    // Tested before the lockedFiles list, so a lock held by someone else wins even when the file
    // is listed there.
    if (ExtensionState::instance().isLockedByOther(identifier))
        return downloadDisabled ? 0 : allowsReading;
    if (!remoteItem || (!remoteItem->isLocked && !remoteItem->isReadOnly))
        return downloadDisabled ? 0 : full;
    // Entries in this list start with a separator: "Docs\a.txt" is looked up as "\Docs\a.txt". A
    // match restores full rights to a file flagged locked or read-only.
    if (Preferences::lockedFiles().contains(QLatin1Char('\\') + identifier))
        return downloadDisabled ? 0 : full;
    return downloadDisabled ? 0 : allowsReading;
}

fp::FileSystemFlags FileProviderItem::fileSystemFlags() const
{
    // The same for every item, read-only ones included; the restrictions are expressed in
    // `capabilities()` alone.
    return fp::FileSystemFlag::userReadable | fp::FileSystemFlag::userWritable;
}

namespace {
// Taken as the program starts, not at the first look at the root.
const QDateTime processStart = QDateTime::currentDateTimeUtc();

fp::ItemVersion fixedVersion()
{
    // Neither text is a number, so `versionDate()` yields nothing for them.
    return {QByteArrayLiteral("a content version"), QByteArrayLiteral("a metadata version")};
}
} // namespace

fp::ItemVersion FileProviderRoot::itemVersion() const
{
    return fixedVersion();
}

std::optional<QDateTime> FileProviderRoot::contentModificationDate() const
{
    return processStart;
}

fp::ItemVersion FileProviderTrash::itemVersion() const
{
    return fixedVersion();
}

fp::Capabilities FileProviderTrash::capabilities() const
{
    return allowsReading | allowsWriting | allowsRenaming | allowsDeleting;
}
