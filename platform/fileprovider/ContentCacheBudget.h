#pragma once

#include "platform/fileprovider/FileProviderTypes.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <map>

namespace fp {

/// The size limit of the drive's content cache: which fetched files it holds, how large each is and
/// when each was last used, and which go, least recently used first, once the total passes the
/// limit. Not thread-safe: the host calls it under its contents lock.
class ContentCacheBudget {
public:
    /// limitBytes 0: no limit.
    explicit ContentCacheBudget(quint64 limitBytes = 0) : m_limit(limitBytes) {}

    quint64 limit() const { return m_limit; }
    quint64 total() const { return m_total; }
    qsizetype count() const { return m_entries.size(); }
    bool counts(const ItemIdentifier& identifier) const { return m_entries.contains(identifier); }

    /// Counts the file (anew, when it was counted before) as the most recently used.
    void add(const ItemIdentifier& identifier, quint64 bytes);
    void touch(const ItemIdentifier& identifier);
    void remove(const ItemIdentifier& identifier);
    void rename(const ItemIdentifier& from, const ItemIdentifier& to);
    void clear();

    /// The files to drop, least recently used first, until the total is within the limit;
    /// `mustStay` names those that are open or not yet on the server. Counts them out as well.
    QList<ItemIdentifier> takeOverflow(const std::function<bool(const ItemIdentifier&)>& mustStay);

    /// 10 % of the size of the disk that holds `folder`, between 1,024 and 20,480 MiB.
    static quint64 defaultLimitMiB(const QString& folder);

private:
    struct Entry {
        quint64 bytes = 0;
        quint64 lastUse = 0;
    };

    quint64 m_limit;
    quint64 m_total = 0;
    quint64 m_clock = 0;
    QHash<ItemIdentifier, Entry> m_entries;
    std::map<quint64, ItemIdentifier> m_byLastUse;
};

} // namespace fp
