/*
 * Answers item listings and change queries for one container, and the container's identifier picks
 * the path. The root reports the item list held here, the working set loads the children of each
 * held item through the extension, and other containers page through the listing cached in
 * ExtensionState. A folder's change query fetches a new listing asynchronously, then reportChanges
 * swaps it into that cache and tells the observer the difference. One mutex guards the item list,
 * its identifier set and the sync anchor.
 */
#include "fileprovider/FileProviderEnumerator.h"

#include "fileprovider/ExtensionState.h"
#include "fileprovider/FileProviderExtension.h"

#include "common/BKHRemoteFS.h"
#include "platform/core/Log.h"

#include <QDateTime>
#include <QtEndian>

#include <cstring>

namespace {

// A QList of derived pointers does not convert to a QList of base pointers, so the list is
// rebuilt; the items themselves stay shared.
QList<std::shared_ptr<fp::Item>> asItems(const QList<std::shared_ptr<FileProviderItem>>& items)
{
    QList<std::shared_ptr<fp::Item>> result;
    result.reserve(items.size());
    for (const auto& item : items)
        result.append(item);
    return result;
}

double nowSince1970()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

} // namespace

// The extension is kept as a raw pointer and used without a null check, so it must be valid for as
// long as this object uses it.
FileProviderEnumerator::FileProviderEnumerator(const fp::ItemIdentifier& enumeratedItemIdentifier,
                                               std::shared_ptr<BKHRemoteFS> remoteFS, FileProviderExtension* extension)
    : enumeratedItemIdentifier(enumeratedItemIdentifier)
    , remoteFS(std::move(remoteFS))
    , m_extension(extension)
    , m_anchor(makeAnchor(nowSince1970()))
{
}

// Stores the double's bit pattern as eight little-endian bytes: 1.0 has the bits
// 0x3FF0000000000000 and becomes 00 00 00 00 00 00 F0 3F.
fp::SyncAnchor FileProviderEnumerator::makeAnchor(double secondsSince1970)
{
    quint64 bits = 0;
    std::memcpy(&bits, &secondsSince1970, sizeof bits);
    QByteArray anchor(8, '\0');
    qToLittleEndian(bits, anchor.data());
    return anchor;
}

// Both initial pages mean index 0. The result can be negative or past the end, so the caller has
// to check its range.
qint64 FileProviderEnumerator::pageIndex(const fp::Page& page)
{
    if (page == fp::initialPageSortedByDate() || page == fp::initialPageSortedByName())
        return 0;
    // Bytes after the eighth are ignored and a short token is padded with zeros, because the
    // decoder reads exactly eight bytes. A lone byte 02 thus gives index 2.
    QByteArray bytes = page.left(8);
    bytes.append(QByteArray(8 - bytes.size(), '\0'));
    return qFromLittleEndian<qint64>(bytes.constData());
}

fp::Page FileProviderEnumerator::pageToken(qint64 index)
{
    QByteArray token(8, '\0');
    qToLittleEndian(index, token.data());
    return token;
}

fp::SyncAnchor FileProviderEnumerator::anchor() const
{
    std::lock_guard lock(m_mutex);
    return m_anchor;
}

// Returns a copy, so callers can loop over it and make slow calls without holding the mutex.
QList<std::shared_ptr<fp::Item>> FileProviderEnumerator::items() const
{
    std::lock_guard lock(m_mutex);
    return m_items;
}

void FileProviderEnumerator::setItems(const QList<std::shared_ptr<fp::Item>>& items)
{
    std::lock_guard lock(m_mutex);
    m_items = items;
    // The set describes the old list, so it is dropped here and rebuilt at the next lookup.
    m_identifiers.reset();
}

// The caller must hold m_mutex, and may use the returned reference only while it does.
const QSet<fp::ItemIdentifier>& FileProviderEnumerator::identifiersLocked() const
{
    // Made when first asked: only the working set is asked, and a folder's listing sets its items often.
    if (!m_identifiers) {
        m_identifiers.emplace();
        for (const auto& item : m_items)
            m_identifiers->insert(item->itemIdentifier());
    }
    return *m_identifiers;
}

bool FileProviderEnumerator::containsItem(const fp::ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    return identifiersLocked().contains(identifier);
}

bool FileProviderEnumerator::appendItemIfMissing(const std::shared_ptr<fp::Item>& item)
{
    std::lock_guard lock(m_mutex);
    const fp::ItemIdentifier identifier = item->itemIdentifier();
    // This call also guarantees that m_identifiers is filled, which the insert below relies on.
    // Set and list then grow together under one lock.
    if (identifiersLocked().contains(identifier))
        return false;
    m_identifiers->insert(identifier);
    m_items.append(item);
    return true;
}

void FileProviderEnumerator::removeItem(const fp::ItemIdentifier& identifier)
{
    std::lock_guard lock(m_mutex);
    // Called only to build the set, since the next line dereferences the optional.
    identifiersLocked();
    if (m_identifiers->remove(identifier))
        m_items.removeIf([&](const std::shared_ptr<fp::Item>& item) { return item->itemIdentifier() == identifier; });
}

// Compares by identifier alone and keeps the old order: old A, B, C against fresh B, D gives A, C.
QList<fp::ItemIdentifier> FileProviderEnumerator::deletedIdentifiers(const QList<std::shared_ptr<FileProviderItem>>& old,
                                                                     const QList<std::shared_ptr<FileProviderItem>>& fresh)
{
    QSet<fp::ItemIdentifier> kept;
    for (const auto& item : fresh)
        kept.insert(item->itemIdentifier());
    QList<fp::ItemIdentifier> deleted;
    for (const auto& item : old)
        if (!kept.contains(item->itemIdentifier()))
            deleted.append(item->itemIdentifier());
    return deleted;
}

void FileProviderEnumerator::reportChanges(const QList<std::shared_ptr<FileProviderItem>>& listing,
                                           const fp::ItemIdentifier& container, fp::ChangeObserver& observer)
{
    // The swap stores the new listing and hands back the one it replaces, which is what the
    // deletions are computed from.
    const auto old = ExtensionState::instance().exchangeChildren(container, listing);
    const QList<fp::ItemIdentifier> deleted = deletedIdentifiers(old, listing);
    for (const auto& identifier : deleted)
        ExtensionState::uncacheItem(identifier);
    observer.didDeleteItems(deleted);
    // The entire listing goes out as updated, including items that did not change.
    observer.didUpdate(asItems(listing));
}

void FileProviderEnumerator::enumerateItems(const std::shared_ptr<fp::EnumerationObserver>& observer, const fp::Page& page)
{
    if (enumeratedItemIdentifier == fp::rootContainer) {
        observer->didEnumerate(items());
        observer->finishEnumerating(std::nullopt);
        return;
    }
    if (enumeratedItemIdentifier == fp::workingSet) {
        for (const auto& folder : items()) {
            // A folder without a result is skipped, and the enumeration still finishes without an
            // error.
            if (const auto children = m_extension->loadChildren(folder->itemIdentifier()))
                observer->didEnumerate(asItems(*children));
        }
        observer->finishEnumerating(std::nullopt);
        return;
    }
    enumerateFolderPage(observer, page);
}

void FileProviderEnumerator::enumerateFolderPage(const std::shared_ptr<fp::EnumerationObserver>& observer,
                                                 const fp::Page& page)
{
    const auto listing = ExtensionState::instance().children(enumeratedItemIdentifier).value_or(ExtensionState::Items());
    // A page size of 0 or less would never end; the default applies.
    qint64 size = observer->suggestedPageSize().value_or(defaultPageSize);
    if (size <= 0)
        size = defaultPageSize;
    // Rounds up: 45 items at size 20 give (45 + 19) / 20 = 3 pages, and index 2 holds the last 5.
    // An empty listing has 0 pages, so even index 0 takes the branch below.
    const qint64 pages = (listing.size() + size - 1) / size;
    const qint64 index = pageIndex(page);
    if (index < 0 || index >= pages) {
        observer->didEnumerate({});
        observer->finishEnumerating(std::nullopt);
        return;
    }
    observer->didEnumerate(asItems(listing.mid(index * size, size)));
    observer->finishEnumerating(index + 1 < pages ? std::optional<fp::Page>(pageToken(index + 1)) : std::nullopt);
}

void FileProviderEnumerator::enumerateChanges(const std::shared_ptr<fp::ChangeObserver>& observer, const fp::SyncAnchor&)
{
    BKH_LOG_INFO(QStringLiteral("FileProviderEnumerator enumerateChanges for ") + enumeratedItemIdentifier);
    // The caller's anchor is ignored, so changes never depend on how old it is. The working set
    // and root paths finish with this same value.
    const fp::SyncAnchor fresh = makeAnchor(nowSince1970());
    {
        std::lock_guard lock(m_mutex);
        m_anchor = fresh;
    }
    if (enumeratedItemIdentifier == fp::workingSet) {
        for (const auto& folder : items()) {
            // A folder whose listing fails keeps what it showed; it is not reported as emptied.
            if (const auto children = m_extension->loadChildren(folder->itemIdentifier()))
                reportChanges(*children, folder->itemIdentifier(), *observer);
        }
        observer->finishEnumeratingChanges(fresh, false);
        return;
    }
    if (enumeratedItemIdentifier == fp::rootContainer) {
        observer->didDeleteItems({});
        observer->didUpdate({});
        observer->finishEnumeratingChanges(fresh, false);
        return;
    }
    fetchFolderChanges(observer);
}

void FileProviderEnumerator::fetchFolderChanges(const std::shared_ptr<fp::ChangeObserver>& observer)
{
    const std::shared_ptr<BKHRemoteFS> client = m_extension->makeRemoteFS();
    if (!client) {
        observer->finishEnumeratingWithError(FileProviderExtension::bkhError(QStringLiteral("no session")));
        return;
    }
    const fp::ItemIdentifier container = enumeratedItemIdentifier;
    // Needs the enumerator to be owned by a shared_ptr, or shared_from_this throws. The weak
    // pointer keeps a pending request from extending its life, while the observer is held strongly
    // so it can still be answered.
    std::weak_ptr<FileProviderEnumerator> weak = shared_from_this();
    FileProviderExtension::GetContentsOfDirectoryAsync(
        client, QLatin1Char('\\') + container,
        [weak, observer, container](const ServerLookup<QList<std::shared_ptr<BKHItem>>>& listing) {
            const auto self = weak.lock();
            if (!self) {
                observer->finishEnumeratingWithError(FileProviderExtension::bkhError(QStringLiteral("enumerator gone")));
                return;
            }
            if (!listing.found()) {
                // A failed listing changes nothing; the host shows the folder's error.
                observer->finishEnumeratingWithError(FileProviderExtension::listingError(listing, container));
                return;
            }
            reportChanges(FileProviderExtension::providerItems(*listing.answer, container), container, *observer);
            // Reads the anchor at completion, so a later enumerateChanges call may have already
            // moved it on.
            observer->finishEnumeratingChanges(self->anchor(), false);
        });
}

void FileProviderEnumerator::currentSyncAnchor(std::function<void(const std::optional<fp::SyncAnchor>&)> completion)
{
    // The lock inside anchor() is released before the completion runs, so the completion may call
    // back into this object.
    completion(anchor());
}

// Only ordinary folders are released; the root, trash and working set containers are left alone.
void FileProviderEnumerator::invalidate()
{
    BKH_LOG_INFO(QStringLiteral("FileProviderEnumerator invalidate called for ") + enumeratedItemIdentifier);
    // The host lets a folder's enumerator go once nobody uses the folder.
    if (enumeratedItemIdentifier != fp::rootContainer && enumeratedItemIdentifier != fp::trashContainer
        && enumeratedItemIdentifier != fp::workingSet)
        m_extension->releaseFolder(enumeratedItemIdentifier);
}
