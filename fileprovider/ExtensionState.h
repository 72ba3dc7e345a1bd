#pragma once

#include "common/BKHShare.h"
#include "platform/fileprovider/FileProviderTypes.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class FileProviderItem;

/// What the extension's requests share in the process: the last listing of every container,
/// the Office files another session holds locked and the share list. Every access takes the
/// state's lock, since the host sends requests from several threads at once.
class ExtensionState {
public:
    static ExtensionState& instance();

    using Items = QList<std::shared_ptr<FileProviderItem>>;

    std::optional<Items> children(const fp::ItemIdentifier& container) const;
    void setChildren(const fp::ItemIdentifier& container, const Items& items);
    /// Replaces the container's listing and answers the old one, in one step.
    Items exchangeChildren(const fp::ItemIdentifier& container, const Items& items);
    /// Forgets the container's listing and answers it.
    Items takeChildren(const fp::ItemIdentifier& container);
    /// Forgets the listings of `folder` and of every folder below it, and answers what they held.
    Items takeChildrenAtOrBelow(const fp::ItemIdentifier& folder);

    bool isLockedByOther(const fp::ItemIdentifier& identifier) const;
    void setLockedByOther(const fp::ItemIdentifier& identifier, bool locked);
    void clearLockedByOther();

    QList<BKHShare> shares() const;
    void setShares(const QList<BKHShare>& shares);

    /// The item cache (the process's shared cache) holding FileProviderItems by identifier.
    static void cacheItem(const fp::ItemIdentifier& identifier, const std::shared_ptr<FileProviderItem>& item);
    static std::shared_ptr<FileProviderItem> cachedItem(const fp::ItemIdentifier& identifier);
    static void uncacheItem(const fp::ItemIdentifier& identifier);
    /// Replaces the cached item by change(item) under the cache's lock; nothing when none is cached
    /// or change answers nothing.
    static void updateCachedItem(const fp::ItemIdentifier& identifier,
                                 const std::function<std::shared_ptr<FileProviderItem>(const FileProviderItem&)>& change);

    /// Back to the state of process start (tests).
    void reset();

private:
    ExtensionState() = default;

    mutable std::mutex m_mutex;
    QHash<fp::ItemIdentifier, Items> m_childrenByContainer;
    QSet<fp::ItemIdentifier> m_lockedByOtherItemIdentifiers;
    QList<BKHShare> m_shares;
};

/// The error notices' throttle: a notice goes out when more than 10 s have passed since the
/// last one posted and its item differs from the item of the last request; every request
/// becomes the last item. Safe from any thread.
class NoticeThrottle {
public:
    /// now: seconds since 2001-01-01 UTC, the start of the first quiet period.
    explicit NoticeThrottle(double now);
    /// True when the notice for itemIdentifier should be posted now.
    bool request(double now, const QString& itemIdentifier);

private:
    std::mutex m_mutex;
    double m_lastMsgTime;
    std::optional<QString> m_lastItemIdentifier;
};
