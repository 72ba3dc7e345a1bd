#pragma once

#include "fileprovider/ExtensionState.h"
#include "fileprovider/FileProviderEnumerator.h"
#include "fileprovider/FileProviderItem.h"

#include "common/BKHItem.h"
#include "common/BKHRemoteFS.h"
#include "platform/fileprovider/FileProviderExtension.h"

#include <QSet>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct DriveNotice;


/// Serves the drive's domain from the server: item lookups, listings and their changes, and
/// file contents, with the session the application leaves in the shared settings.
class FileProviderExtension : public fp::ReplicatedExtension {
public:
    FileProviderExtension(const fp::Domain& domain, std::shared_ptr<fp::Manager> manager);
    ~FileProviderExtension() override;

    /// This extension, for callbacks that may outlive it; empty when no shared pointer owns it.
    std::weak_ptr<FileProviderExtension> weakSelf()
    {
        return std::static_pointer_cast<FileProviderExtension>(weak_from_this().lock());
    }

    /// A fresh server client from the shared setting "server" and the token this process was
    /// handed (Session::token()); nothing without a session.
    std::shared_ptr<BKHRemoteFS> makeRemoteFS() const;
    std::shared_ptr<BKHRemoteFS> remoteFS() const;

    std::shared_ptr<fp::Progress> item(const fp::ItemIdentifier& identifier, const fp::Request& request,
                                       fp::ItemCompletion completion) override;
    std::shared_ptr<fp::Progress> fetchContents(const fp::ItemIdentifier& identifier,
                                                const std::optional<fp::ItemVersion>& version, const fp::Request& request,
                                                fp::FetchCompletion completion) override;
    /// The download of fetchContents, into the host's file in place (FileProviderFetch.cpp).
    std::shared_ptr<fp::Progress> fetchContentsInPlace(const fp::ItemIdentifier& identifier, const fp::ItemPtr& known,
                                                       const QString& target, fp::FetchRangesObserver landed,
                                                       const fp::Request& request,
                                                       fp::FetchInPlaceCompletion completion) override;
    std::shared_ptr<fp::Progress> fetchPartialContents(const fp::ItemIdentifier& identifier,
                                                       const fp::ItemVersion& version, const QString& target,
                                                       quint64 offset, quint64 length, const fp::Request& request,
                                                       fp::PartialFetchCompletion completion) override;
    std::shared_ptr<fp::Progress> createItem(const fp::ItemPtr& itemTemplate, fp::ItemFields fields,
                                             const std::optional<QString>& contents, fp::CreateItemOptions options,
                                             const fp::Request& request, fp::CreateCompletion completion) override;
    std::shared_ptr<fp::Progress> modifyItem(const fp::ItemPtr& item, const fp::ItemVersion& baseVersion,
                                             fp::ItemFields changedFields, const std::optional<QString>& contents,
                                             fp::ModifyItemOptions options, const fp::Request& request,
                                             fp::ModifyCompletion completion) override;
    std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier& identifier, const fp::ItemVersion& baseVersion,
                                             fp::DeleteItemOptions options, const fp::Request& request,
                                             fp::DeleteCompletion completion) override;
    fp::EnumeratorPtr enumerator(const fp::ItemIdentifier& container, const fp::Request& request,
                                 fp::Error* error) override;
    void invalidate() override;
    std::optional<quint64> fileSizeLimit() const override;
    bool acceptsNewIdentifier(const fp::ItemIdentifier& identifier) const override
    {
        return identifier.size() <= FileProviderItem::longestWritableIdentifier;
    }
    void reportFileTooLarge(const fp::ItemIdentifier& identifier) override;
    void reportWriteBackFailure(const fp::ItemIdentifier& identifier, const QString& why) override;
    /// The shared settings' "server" and "userName".
    std::pair<QString, QString> sessionOwner() const override;

    /// With it on, a save (modifyItem with contents) is made against baseVersion.contentVersion, the
    /// server file's change date the host verified (empty: no check, as for a new file): a server
    /// file with another date at the upload's start makes it go up under a free keep-both name
    /// (the completion's item is then the kept copy's, with its own identifier), and one that
    /// changes before the commit fails it with a retryable error. Off by default: a host that
    /// passes the item's own version as baseVersion would see keep-both copies of its own saves.
    void setChecksBaseVersion(bool on) { m_checksBaseVersion = on; }

    /// The item from the server for a template handed in by the host; nothing when unknown.
    std::shared_ptr<FileProviderItem> serverItem(const fp::Item& item);
    /// Updates the locked-by-other set for an Office file.
    void refreshLockState(const FileProviderItem& item);

    /// Requests "com.brackenhold.fp.error" for the item through the throttle.
    void reportItemError(const fp::ItemIdentifier& identifier);
    /// Requests "com.brackenhold.fp.size.error" through the same throttle.
    void reportItemSizeError(const fp::ItemIdentifier& identifier);
    void postThrottledNotification(const QString& name, const fp::ItemIdentifier& identifier);
    /// "com.brackenhold.fp.error" for a save that did not reach the server: once per item until one
    /// of its saves does (uploadSucceeded()), whatever other items fail meanwhile.
    void reportUploadError(const fp::ItemIdentifier& identifier, const QString& object = QString());
    void uploadSucceeded(const fp::ItemIdentifier& identifier);
    /// The drive notice to the application (a save kept beside a changed file, or set aside).
    void postDriveNotice(const DriveNotice& notice);

    /// The root's items from the shared settings; refreshes the session values.
    QList<std::shared_ptr<FileProviderItem>> loadItemsRoot();
    /// The allowed and blocked file-type lists' verdict on a file name (exact, case matters).
    static bool isAllowedByFileTypes(const QString& name);
    /// A folder nobody uses any more: the working set stops listing it, and its listing and its files
    /// leave the tables (its subfolders stay in the item cache, so that they can be listed again).
    void releaseFolder(const fp::ItemIdentifier& container);
    /// The folder's listing as items, cached; nothing when the listing fails, with *error set
    /// (no-such-item only when the server says the folder is not there).
    std::optional<QList<std::shared_ptr<FileProviderItem>>> loadChildren(const fp::ItemIdentifier& container,
                                                                         fp::Error* error = nullptr);
    /// The error of a listing that brought no items.
    static fp::Error listingError(const ServerLookup<QList<std::shared_ptr<BKHItem>>>& listing,
                                  const fp::ItemIdentifier& container);
    /// Folders and allowed files of `items` as items of `parent`, each cached.
    static QList<std::shared_ptr<FileProviderItem>> providerItems(const QList<std::shared_ptr<BKHItem>>& items,
                                                                  const fp::ItemIdentifier& parent);
    /// The folder's listing without blocking the caller; `completion` gets nothing when it fails.
    static void GetContentsOfDirectoryAsync(
        const std::shared_ptr<BKHRemoteFS>& remoteFS, const QString& path,
        std::function<void(const ServerLookup<QList<std::shared_ptr<BKHItem>>>&)> completion);

    /// A failed server request as the host sees it: ETIMEDOUT for a time-out, ENAMETOOLONG for the
    /// server's path-too-long answer, EIO for everything else; never "no such item".
    static fp::Error failureError(const RequestFailure& failure);
    /// BKHError.Error(message) as the host sees it.
    static fp::Error bkhError(const QString& message);
    /// "Download error or canceled", an outage when the download could not reach the server.
    static fp::Error downloadError(bool serverReached);
    /// The parent identifier of an item identifier: less its last component, or the root.
    static fp::ItemIdentifier parentIdentifier(const fp::ItemIdentifier& identifier);

    static inline const QString restrictedSuffix = QStringLiteral(" [restricted].bkh");
    /// The identifier of `name` in `container` ("name" alone in the root).
    static fp::ItemIdentifier childIdentifier(const fp::ItemIdentifier& container, const QString& name);
    /// Over the map-drive limit, else the server limit; none without a limit.
    static bool isOverSizeLimit(quint64 size);

private:
    struct Lookup {
        fp::ItemPtr item;
        std::optional<fp::Error> error;
    };
    /// The item from the server; no-such-item only when the server says it is not there.
    Lookup lookUp(const fp::ItemIdentifier& identifier);
    /// The folder at `path` as a server item; nothing when the server does not answer, says it does
    /// not exist (with `checkExists`) or its dates do not read.
    std::shared_ptr<BKHItem> folderItem(BKHRemoteFS& client, const QString& path, bool checkExists);
    /// An error when an item below `folder` would have a read-only identifier once the folder is
    /// at `destination` (or when the server cannot list them); nothing when all fit.
    std::optional<fp::Error> checkDescendantsFit(BKHRemoteFS& client, const fp::ItemIdentifier& folder,
                                                 const fp::ItemIdentifier& destination);
    /// Moves the item from `source` to `destination` and answers the server's item there; throws
    /// what the move throws.
    std::shared_ptr<BKHItem> moveItem(BKHRemoteFS& client, const fp::Item& item, const QString& source,
                                      const QString& destination);

    const fp::Domain m_domain;
    const std::shared_ptr<fp::Manager> m_manager;
    mutable std::mutex m_mutex;
    std::shared_ptr<BKHRemoteFS> m_remoteFS;
    std::shared_ptr<FileProviderEnumerator> m_workingSetEnumerator;
    std::atomic<bool> m_checksBaseVersion{false};
    NoticeThrottle m_throttle;
    std::mutex m_noticedMutex;
    QSet<fp::ItemIdentifier> m_uploadNoticed;
};
