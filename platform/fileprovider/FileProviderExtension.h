#pragma once

#include "platform/fileprovider/FileProviderProgress.h"
#include "platform/fileprovider/FileProviderTypes.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace fp {

/// One file or folder as the extension describes it. Properties are read on any thread,
/// any number of times; an item may compute them afresh at each read.
class Item {
public:
    virtual ~Item() = default;
    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual QString filename() const = 0;
    virtual QString contentType() const = 0;
    virtual std::optional<quint64> documentSize() const { return std::nullopt; }
    virtual std::optional<QDateTime> creationDate() const { return std::nullopt; }
    virtual std::optional<QDateTime> contentModificationDate() const { return std::nullopt; }
    virtual std::optional<QDateTime> lastUsedDate() const { return std::nullopt; }
    virtual ItemVersion itemVersion() const = 0;
    virtual Capabilities capabilities() const = 0;
    virtual std::optional<qint64> childItemCount() const { return std::nullopt; }
    virtual FileSystemFlags fileSystemFlags() const
    {
        return FileSystemFlag::userReadable | FileSystemFlag::userWritable;
    }
    virtual bool isDownloaded() const { return false; }

    bool isFolder() const { return contentType() == contentTypeFolder; }
};
using ItemPtr = std::shared_ptr<Item>;

/// Receives the pages of an item enumeration. The host accepts one finish per page request
/// and ignores anything after it.
class EnumerationObserver {
public:
    virtual ~EnumerationObserver() = default;
    virtual void didEnumerate(const QList<ItemPtr>& items) = 0;
    /// nextPage empty: the last page.
    virtual void finishEnumerating(const std::optional<Page>& nextPage) = 0;
    virtual void finishEnumeratingWithError(const Error& error) = 0;
    /// The page size the host would like; nothing when it has no preference.
    virtual std::optional<qint64> suggestedPageSize() const { return std::nullopt; }
};

/// Receives the changes since a sync anchor. The host accepts one finish per request.
class ChangeObserver {
public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdate(const QList<ItemPtr>& updatedItems) = 0;
    virtual void didDeleteItems(const QList<ItemIdentifier>& identifiers) = 0;
    virtual void finishEnumeratingChanges(const SyncAnchor& anchor, bool moreComing) = 0;
    virtual void finishEnumeratingWithError(const Error& error) = 0;
    virtual std::optional<qint64> suggestedBatchSize() const { return std::nullopt; }
};

/// Lists one container and its changes. The host keeps the enumerator alive until every
/// enumeration it started on it has finished.
class Enumerator {
public:
    virtual ~Enumerator() = default;
    virtual void enumerateItems(const std::shared_ptr<EnumerationObserver>& observer, const Page& page) = 0;
    virtual void enumerateChanges(const std::shared_ptr<ChangeObserver>& observer, const SyncAnchor& anchor) = 0;
    virtual void currentSyncAnchor(std::function<void(const std::optional<SyncAnchor>&)> completion) = 0;
    virtual void invalidate() {}
};
using EnumeratorPtr = std::shared_ptr<Enumerator>;

using ItemCompletion = std::function<void(const ItemPtr& item, const std::optional<Error>& error)>;
/// contents: the path of a file the host takes over (it moves it), or nothing (folders).
using FetchCompletion = std::function<void(const std::optional<QString>& contents, const ItemPtr& item,
                                           const std::optional<Error>& error)>;
/// stillPendingFields: the changed fields the extension did not apply; the host sends them again.
using ModifyCompletion = std::function<void(const ItemPtr& item, ItemFields stillPendingFields, bool shouldFetchContent,
                                            const std::optional<Error>& error)>;
using CreateCompletion = ModifyCompletion;
using DeleteCompletion = std::function<void(const std::optional<Error>& error)>;
/// Told of every range of the target now written: [offset, offset + length).
using FetchRangesObserver = std::function<void(quint64 offset, quint64 length)>;
using FetchInPlaceCompletion = std::function<void(const ItemPtr& item, const std::optional<Error>& error)>;
using PartialFetchCompletion = std::function<void(const std::optional<Error>& error)>;

/// The interface a domain's extension offers the host. The host calls it on its own threads,
/// several requests at a time, holding none of its own locks, and accepts one completion per
/// request; a request that does not complete in time ends for the caller with EIO.
/// Made with std::make_shared by the domain's factory, so that a call the host stops waiting for
/// can keep the extension alive until it returns.
class ReplicatedExtension : public std::enable_shared_from_this<ReplicatedExtension> {
public:
    virtual ~ReplicatedExtension() = default;

    virtual std::shared_ptr<Progress> item(const ItemIdentifier& identifier, const Request& request,
                                           ItemCompletion completion) = 0;
    virtual std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier,
                                                    const std::optional<ItemVersion>& version, const Request& request,
                                                    FetchCompletion completion) = 0;
    /// Fetches the item's contents into the host's existing file `target` in place: its size set
    /// first, each range written where it belongs, `landed` told of every range once written, so
    /// that the host can answer reads before the whole file is in. `known`: the item as the host
    /// just looked it up (no second look-up then). Cancelled through the progress; one completion.
    ///
    /// `landed` runs on the extension's threads, never two calls at once and never once the
    /// completion has begun; its ranges are disjoint, each reported once, in any order (several
    /// may be under way at a time). A success comes after every byte has been reported. After the
    /// completion the extension no longer writes `target` and holds it no more; it never creates,
    /// renames or removes it: after a failure or a cancel the host drops what is there.
    /// The default fetches with fetchContents and copies the result into `target`.
    virtual std::shared_ptr<Progress> fetchContentsInPlace(const ItemIdentifier& identifier, const ItemPtr& known,
                                                           const QString& target, FetchRangesObserver landed,
                                                           const Request& request, FetchInPlaceCompletion completion);
    /// Reads [offset, offset + length) of the item's contents into the existing file `target` at the
    /// same offset, with ranged reads of the same session (a read far ahead of a fetch); a range
    /// past the end of the file is cut at the end. One completion, after which `target` is no
    /// longer written. The default answers featureUnsupported.
    virtual std::shared_ptr<Progress> fetchPartialContents(const ItemIdentifier& identifier,
                                                           const ItemVersion& version, const QString& target,
                                                           quint64 offset, quint64 length, const Request& request,
                                                           PartialFetchCompletion completion);
    /// template: the item to create, as the host describes it; contents: a local file, or nothing.
    virtual std::shared_ptr<Progress> createItem(const ItemPtr& itemTemplate, ItemFields fields,
                                                 const std::optional<QString>& contents, CreateItemOptions options,
                                                 const Request& request, CreateCompletion completion) = 0;
    virtual std::shared_ptr<Progress> modifyItem(const ItemPtr& item, const ItemVersion& baseVersion,
                                                 ItemFields changedFields, const std::optional<QString>& contents,
                                                 ModifyItemOptions options, const Request& request,
                                                 ModifyCompletion completion) = 0;
    virtual std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, const ItemVersion& baseVersion,
                                                 DeleteItemOptions options, const Request& request,
                                                 DeleteCompletion completion) = 0;
    /// An enumerator of the container, or nothing with *error set.
    virtual EnumeratorPtr enumerator(const ItemIdentifier& container, const Request& request, Error* error) = 0;
    /// The extension will not be called again.
    virtual void invalidate() {}

    /// The largest file the server takes, in bytes; nothing without a limit.
    virtual std::optional<quint64> fileSizeLimit() const { return std::nullopt; }
    /// Tells the user a file was refused for its size.
    virtual void reportFileTooLarge(const ItemIdentifier&) {}
    /// A save of the item cannot reach the server as it is (why says what became of it).
    virtual void reportWriteBackFailure(const ItemIdentifier&, const QString& /*why*/) {}
    /// False when the server could never take an item of this identifier: a file made only on the
    /// mount is refused at once rather than at its first write-back.
    virtual bool acceptsNewIdentifier(const ItemIdentifier&) const { return true; }
    /// The server address and user name of the session: pending saves belong to them.
    virtual std::pair<QString, QString> sessionOwner() const { return {}; }
};

/// The domain a host serves.
struct Domain {
    QString identifier;
    QString displayName;
};

/// The keep-both name an earlier try of a save took beside its file, and what that try left there:
/// `oursAt`, the version of the server's file it left (written over while still at that version),
/// empty when nothing was there when the host looked.
struct KeptBothName {
    ItemIdentifier identifier;
    QByteArray oursAt;
};

/// What the extension asks of the host about its domain.
class Manager {
public:
    virtual ~Manager() = default;
    virtual Domain domain() const = 0;
    /// A folder on the same file system as the host's content cache, so that the host can move
    /// the files it is handed into place; nothing with *error set when there is none.
    virtual std::optional<QString> temporaryDirectory(Error* error) const = 0;
    /// Asks the host to enumerate the container's changes soon.
    virtual void signalEnumerator(const ItemIdentifier& container) = 0;
    /// Where a save of `identifier` (a modify of its contents) goes up if it goes beside the server's file:
    /// the keep-both name an earlier try of it took, or nothing for a free one.
    virtual std::optional<KeptBothName> keptBothName(const ItemIdentifier& /*identifier*/) const { return std::nullopt; }
    /// A save of `identifier` is about to write under the keep-both name `kept`: the host journals it
    /// first. False: it must not write there (the save fails, nothing written).
    virtual bool claimKeptBothName(const ItemIdentifier& /*identifier*/, const ItemIdentifier& /*kept*/) { return true; }
};

} // namespace fp
