#pragma once

#include "fileprovider/FileProviderItem.h"
#include "platform/fileprovider/FileProviderExtension.h"

#include <QList>
#include <QSet>

#include <memory>
#include <mutex>
#include <optional>

class BKHRemoteFS;
class FileProviderExtension;

/// Lists the root, the trash, the working set or a folder, and their changes.
class FileProviderEnumerator : public fp::Enumerator, public std::enable_shared_from_this<FileProviderEnumerator> {
public:
    static constexpr qint64 defaultPageSize = 2000;

    FileProviderEnumerator(const fp::ItemIdentifier& enumeratedItemIdentifier, std::shared_ptr<BKHRemoteFS> remoteFS,
                           FileProviderExtension* extension);

    const fp::ItemIdentifier enumeratedItemIdentifier;
    std::shared_ptr<BKHRemoteFS> remoteFS;
    std::shared_ptr<fp::Manager> manager;

    fp::SyncAnchor anchor() const;
    QList<std::shared_ptr<fp::Item>> items() const;
    void setItems(const QList<std::shared_ptr<fp::Item>>& items);
    /// Adds a folder to the working set unless an item of its identifier is there.
    bool appendItemIfMissing(const std::shared_ptr<fp::Item>& item);
    void removeItem(const fp::ItemIdentifier& identifier);
    bool containsItem(const fp::ItemIdentifier& identifier) const;

    void enumerateItems(const std::shared_ptr<fp::EnumerationObserver>& observer, const fp::Page& page) override;
    void enumerateChanges(const std::shared_ptr<fp::ChangeObserver>& observer, const fp::SyncAnchor& anchor) override;
    void currentSyncAnchor(std::function<void(const std::optional<fp::SyncAnchor>&)> completion) override;
    void invalidate() override;

    void enumerateFolderPage(const std::shared_ptr<fp::EnumerationObserver>& observer, const fp::Page& page);
    void fetchFolderChanges(const std::shared_ptr<fp::ChangeObserver>& observer);

    /// The 8 raw little-endian bytes of the seconds since 1970 as a double.
    static fp::SyncAnchor makeAnchor(double secondsSince1970);
    /// 0 for the two initial pages, else the little-endian index of the first 8 bytes.
    static qint64 pageIndex(const fp::Page& page);
    static fp::Page pageToken(qint64 index);
    /// The identifiers of `old` that no item of `fresh` has, in `old`'s order.
    static QList<fp::ItemIdentifier> deletedIdentifiers(const QList<std::shared_ptr<FileProviderItem>>& old,
                                                        const QList<std::shared_ptr<FileProviderItem>>& fresh);
    /// Replaces the container's stored listing, drops deleted items from the item cache and
    /// reports the deletions, then every item as updated.
    static void reportChanges(const QList<std::shared_ptr<FileProviderItem>>& listing, const fp::ItemIdentifier& container,
                              fp::ChangeObserver& observer);

private:
    FileProviderExtension* const m_extension;
    mutable std::mutex m_mutex;
    fp::SyncAnchor m_anchor;
    QList<std::shared_ptr<fp::Item>> m_items;
    const QSet<fp::ItemIdentifier>& identifiersLocked() const;
    // The working set gains every folder listed: each listing asks whether its folder is in it.
    mutable std::optional<QSet<fp::ItemIdentifier>> m_identifiers;
};
