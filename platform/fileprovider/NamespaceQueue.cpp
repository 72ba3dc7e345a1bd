// The queue of name changes the server has not got yet: records, order, retries.
#include "platform/fileprovider/NamespaceQueue.h"

#include "platform/fileprovider/ItemPaths.h"
#include "platform/fileprovider/WriteBackQueue.h"
#include "platform/core/Log.h"
#include "platform/core/WindowsNames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <tuple>

namespace fp {

using namespace std::chrono;

namespace {

// How soon a change that waits for requests of ours looks again: they end within a request's time-out.
constexpr std::chrono::milliseconds laterDelay{250};

QString kindName(NamespaceQueue::Kind kind)
{
    switch (kind) {
    case NamespaceQueue::Kind::removeFolder:
        return QStringLiteral("removeFolder");
    case NamespaceQueue::Kind::rename:
        return QStringLiteral("rename");
    case NamespaceQueue::Kind::makeFolder:
        return QStringLiteral("makeFolder");
    case NamespaceQueue::Kind::setDate:
        return QStringLiteral("setDate");
    case NamespaceQueue::Kind::removeFile:
        break;
    }
    return QStringLiteral("removeFile");
}

std::optional<NamespaceQueue::Kind> kindNamed(const QString& name)
{
    for (const auto kind : {NamespaceQueue::Kind::removeFile, NamespaceQueue::Kind::removeFolder, NamespaceQueue::Kind::rename,
                            NamespaceQueue::Kind::makeFolder, NamespaceQueue::Kind::setDate})
        if (kindName(kind) == name)
            return kind;
    return std::nullopt;
}

bool isRemoval(NamespaceQueue::Kind kind)
{
    return kind == NamespaceQueue::Kind::removeFile || kind == NamespaceQueue::Kind::removeFolder;
}

/// `identifier` is `path` or below it.
bool atOrBelow(const ItemIdentifier& identifier, const ItemIdentifier& path)
{
    return path == rootContainer || movedIdentifier(identifier, path, path).has_value();
}

/// `a` is at, above or below `b` on the share, where another case of a name is the same name: a change
/// at one of them may not pass a change at the other in the order.
bool onOnePath(const ItemIdentifier& a, const ItemIdentifier& b)
{
    if (a == rootContainer || b == rootContainer)
        return true;
    const ItemIdentifier first = shareNameKey(a);
    const ItemIdentifier second = shareNameKey(b);
    return atOrBelow(first, second) || atOrBelow(second, first);
}

/// The record's "server" and "user", the same in every record a host writes.
QByteArray ownerJson(const std::pair<QString, QString>& owner)
{
    QByteArray json = ",\"server\":";
    appendJsonString(json, owner.first);
    json += ",\"user\":";
    appendJsonString(json, owner.second);
    return json;
}

} // namespace

NamespaceQueue::NamespaceQueue(Options options)
    : m_options(std::move(options))
    , m_log(m_options.journalFolder, QStringLiteral("changes.log"))
    , m_senders(m_options.maxSending)
{
    m_ownerJson = ownerJson(m_owner);
}

NamespaceQueue::~NamespaceQueue()
{
    stop();
}

bool NamespaceQueue::open()
{
    std::lock_guard lock(m_mutex);
    return m_log.load(&m_loaded) && importRecordFiles();
}

bool NamespaceQueue::importRecordFiles()
{
    // Hosts before the log kept one file per change, named by its serial; kept as they are, and replay()
    // drops the unreadable ones. The files go only once the log holding them is on the disk.
    const QDir folder(m_options.journalFolder);
    const QStringList names = folder.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    if (names.isEmpty())
        return true;
    for (const QString& name : names) {
        const QByteArray key = recordKey(name.chopped(5).toULongLong());
        if (m_log.holds(key))
            continue;   // a kill came after the log had it
        QFile file(folder.filePath(name));
        QByteArray record = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        QJsonObject json = QJsonDocument::fromJson(record).object();
        if (!json.isEmpty()
            && !QDateTime::fromString(json.value(QStringLiteral("made")).toString(), Qt::ISODateWithMs).isValid()) {
            json.insert(QStringLiteral("made"), QFileInfo(file).lastModified().toUTC().toString(Qt::ISODateWithMs));
            record = QJsonDocument(json).toJson(QJsonDocument::Compact);
        }
        if (!m_log.put(key, record))
            return false;
        m_loaded.emplace(key, record);
    }
    if (!m_log.sync())
        return false;
    for (const QString& name : names)
        QFile::remove(folder.filePath(name));
    BKH_LOG_INFO(QStringLiteral("%1 name changes from an earlier version go into %2").arg(names.size()).arg(m_log.path()));
    return true;
}

QByteArray NamespaceQueue::recordKey(quint64 serial)
{
    return QByteArray::number(serial).rightJustified(16, '0');
}

bool NamespaceQueue::writeRecord(const Change& change)
{
    // Written by hand: every unlink of rm -rf writes one before it returns, and a QJsonObject with its
    // date's text was a tenth of the serving thread's time. replay() reads it as any JSON.
    QByteArray json;
    // One size for most records: the block comes back from the thread's own cache of freed ones,
    // where one sized to each record took the allocator's lock, which other threads share.
    json.reserve(std::max<qsizetype>(960, 256 + 3 * (change.identifier.size() + change.target.size())));
    const auto text = [&json](const char* key, QStringView value) {
        json += json.isEmpty() ? "{\"" : ",\"";
        json += key;
        json += "\":";
        appendJsonString(json, value);
    };
    text("kind", kindName(change.kind));
    text("identifier", change.identifier);
    json += ",\"version\":\"";
    json += change.version.toBase64();
    json += "\",\"made\":\"";
    if (!change.made.isValid() || change.made.timeSpec() != Qt::UTC
        || !appendIsoDateUtc(json, change.made.toMSecsSinceEpoch()))
        json += change.made.toString(Qt::ISODateWithMs).toUtf8();
    json += '"';
    json += m_ownerJson;
    if (change.reused)
        json += ",\"reused\":true";
    if (change.leftTries)
        json += ",\"leftTries\":true";
    if (change.replaces)
        text("replaces", QString::number(change.replaces));
    if (change.kind == Kind::rename) {
        text("target", change.target);
        json += change.folder ? ",\"folder\":true" : ",\"folder\":false";
        if (change.size)
            json += ",\"size\":" + QByteArray::number(*change.size);
    }
    if ((change.kind == Kind::rename || change.kind == Kind::setDate) && change.modified)
        text("modified", change.modified->toString(Qt::ISODateWithMs));
    json += '}';
    // Not flushed to the disk, as the saves' records at a close.
    return m_log.put(recordKey(change.serial), json);
}

void NamespaceQueue::removeRecord(quint64 serial)
{
    m_log.drop(recordKey(serial));
}

QList<NamespaceQueue::Change> NamespaceQueue::replay(const std::pair<QString, QString>& owner)
{
    std::lock_guard lock(m_mutex);
    m_owner = owner;
    m_ownerJson = ownerJson(m_owner);
    QList<Change> replayed;
    for (const auto& [key, record] : std::exchange(m_loaded, {})) {
        const QJsonObject json = QJsonDocument::fromJson(record).object();
        Change change;
        change.serial = key.toULongLong();
        change.identifier = json.value(QStringLiteral("identifier")).toString();
        const std::optional<Kind> kind = kindNamed(json.value(QStringLiteral("kind")).toString());
        change.kind = kind.value_or(Kind::removeFile);
        change.version = QByteArray::fromBase64(json.value(QStringLiteral("version")).toString().toLatin1());
        change.made = QDateTime::fromString(json.value(QStringLiteral("made")).toString(), Qt::ISODateWithMs);
        change.target = json.value(QStringLiteral("target")).toString();
        change.folder = json.value(QStringLiteral("folder")).toBool();
        change.reused = json.value(QStringLiteral("reused")).toBool();
        change.leftTries = change.kind == Kind::removeFile && json.value(QStringLiteral("leftTries")).toBool();
        change.replaces = json.value(QStringLiteral("replaces")).toString().toULongLong();
        if (json.contains(QStringLiteral("size")))
            change.size = quint64(json.value(QStringLiteral("size")).toInteger());
        if (const QDateTime modified =
                QDateTime::fromString(json.value(QStringLiteral("modified")).toString(), Qt::ISODateWithMs);
            modified.isValid())
            change.modified = modified;
        const bool readable = change.serial && !change.identifier.isEmpty() && kind
                              && (change.kind != Kind::rename || (!change.target.isEmpty() && change.target != change.identifier))
                              && (change.kind != Kind::setDate || change.modified);
        // Judged as the saves' journal judges its records: a folder's making dropped while the saves in it
        // stay would have them refused there until they were set aside.
        const bool ours = WriteBackQueue::normalServer(json.value(QStringLiteral("server")).toString())
                              == WriteBackQueue::normalServer(owner.first)
                          && json.value(QStringLiteral("user")).toString() == owner.second;
        // A removal right after a folder to make that the mount shows at its path: the removal took it back
        // (takeBackFolder()), and a kill came before the folder's record went.
        // One that a change queued between them goes through stays: it is made, then removed.
        if (const auto made = lastAtLocked(change.identifier);
            kind && isRemoval(change.kind) && made && m_entries.at(*made).change.kind == Kind::makeFolder
            && !passedThroughLocked(*made, change.serial)) {
            const quint64 folderSerial = *made;
            removeRecord(folderSerial);
            eraseLocked(folderSerial);
            replayed.removeIf([&](const Change& earlier) { return earlier.serial == folderSerial; });
        }
        // A rename taken further (extendRename()), and a kill before the record it replaces went.
        if (readable && ours && change.replaces && m_entries.count(change.replaces)) {
            removeRecord(change.replaces);
            eraseLocked(change.replaces);
            replayed.removeIf([&](const Change& earlier) { return earlier.serial == change.replaces; });
        }
        const bool twice = readable && repeatsLocked(change.kind, change.identifier);
        if (!readable || !ours || twice) {
            // A change is the server's to make for its own session only; the mount shows the server's
            // names again, and no bytes the user wrote are in it.
            BKH_LOG_WARNING(QStringLiteral("a name change not sent is dropped (") + (readable ? QString() : QStringLiteral("unreadable, "))
                            + (ours ? QString() : QStringLiteral("another session's, "))
                            + (twice ? QStringLiteral("a repeat of the one before it, ") : QString()) + QStringLiteral("record ")
                            + QString::fromLatin1(key) + QStringLiteral(")"));
            m_log.drop(key);
            continue;
        }
        if (!change.made.isValid())
            change.made = QDateTime::currentDateTimeUtc();
        Entry entry;
        entry.change = change;
        entry.due = steady_clock::now();
        entry.maybeMade = true;
        m_entries.emplace(change.serial, entry);
        indexLocked(change);
        m_nextSerial = std::max(m_nextSerial, change.serial + 1);
        replayed.append(change);
    }
    // A change goes only once nothing earlier keeps it back, and an earlier one's record goes before it
    // leaves the queue: one an earlier record keeps back was never sent.
    QSet<ItemIdentifier> earlier;
    QSet<ItemIdentifier> aboveEarlier;
    for (auto& [serial, entry] : m_entries)
        entry.maybeMade = !blockedLocked(entry.change, &earlier, &aboveEarlier);
    if (!replayed.isEmpty())
        BKH_LOG_INFO(QStringLiteral("%1 name changes from before go to the server").arg(replayed.size()));
    checkLocked("replay");
    return replayed;
}

void NamespaceQueue::start(std::function<Outcome(const Change&, QString*)> send,
                           std::function<void(const Change&, const QString&)> tell,
                           std::function<void(const Change&)> landed)
{
    std::lock_guard lock(m_mutex);
    if (!m_stopped)
        return;
    m_send = std::move(send);
    m_tell = std::move(tell);
    m_landed = std::move(landed);
    m_stopped = false;
    m_timerThread = std::thread([this] { timerLoop(); });
}

void NamespaceQueue::stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        m_stopped = true;
    }
    m_timer.notify_all();
    m_changed.notify_all();
    if (m_timerThread.joinable())
        m_timerThread.join();
    m_senders.drain();
}

int NamespaceQueue::add(Kind kind, const ItemIdentifier& identifier, const QByteArray& version)
{
    std::lock_guard lock(m_mutex);
    // The user's removal of what the mount shows there now goes instead, last, whoever made the file.
    if (const auto ours = lastAtLocked(identifier); kind != Kind::makeFolder && ours && m_entries.at(*ours).change.leftTries
                                                   && !m_entries.at(*ours).inFlight) {
        const quint64 serial = *ours;
        removeRecord(serial);
        eraseLocked(serial);
    }
    if (repeatsLocked(kind, identifier))
        return 0;
    Change change;
    change.kind = kind;
    change.identifier = identifier;
    change.version = version;
    return addLocked(std::move(change));
}

int NamespaceQueue::addRemovalOfOurs(const ItemIdentifier& identifier)
{
    std::lock_guard lock(m_mutex);
    // By the path the mount shows: one queued before a folder above was renamed names the old path.
    if (lastAtLocked(identifier))
        return 0;
    Change change;
    change.kind = Kind::removeFile;
    change.identifier = identifier;
    change.leftTries = true;
    return addLocked(std::move(change));
}

int NamespaceQueue::addRename(Change change)
{
    change.kind = Kind::rename;
    std::lock_guard lock(m_mutex);
    return addLocked(std::move(change));
}

int NamespaceQueue::addLocked(Change change)
{
    Entry entry;
    entry.change = std::move(change);
    entry.change.serial = m_nextSerial;
    entry.change.made = QDateTime::currentDateTimeUtc();
    entry.due = steady_clock::now();
    entry.added = entry.due;
    // Removals and folders to make wait: a folder made beside a running tar x or clone slows every call
    // of it as much as a removal does, and the saves below it wait for the pause anyway. A rename goes
    // at once, and what is queued before it with it.
    entry.waitsForPause = m_options.changesPause.count() > 0
                          && (entry.change.kind == Kind::removeFile || entry.change.kind == Kind::removeFolder
                              || entry.change.kind == Kind::makeFolder);
    if (!entry.waitsForPause)
        m_urgentUpTo = std::max(m_urgentUpTo, entry.change.serial);
    m_lastChange = entry.due;
    if (!writeRecord(entry.change)) {
        const int failure = errno ? errno : EIO;
        BKH_LOG_ERROR(QStringLiteral("cannot journal the change (") + kindName(entry.change.kind) + QStringLiteral(") of ")
                      + entry.change.identifier + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(failure)));
        return failure;
    }
    m_nextSerial += 1;
    indexLocked(entry.change);
    // A removal is due after the pause at the soonest: a timer waking by then finds it, and the thread
    // is not woken at each removal of an rm -rf only to take the lock from it.
    const bool timerComesSooner = entry.waitsForPause && m_timerWakesAt <= entry.added + m_options.changesPause;
    m_entries.emplace(entry.change.serial, std::move(entry));
    if (!timerComesSooner) {
        m_kick = true;
        m_timer.notify_all();
    }
    checkLocked("add");
    return 0;
}

void NamespaceQueue::indexLocked(const Change& change)
{
    if (change.kind == Kind::rename)
        m_renames.insert(std::lower_bound(m_renames.begin(), m_renames.end(), change.serial), change.serial);
    else if (change.kind == Kind::setDate)
        m_dates.insert(change.identifier, change.serial);
    else {
        // In the order of the serials: a rename replaced by a removal keeps its place (replaceRename()).
        QList<quint64>& atPath = (change.kind == Kind::makeFolder ? m_folders : m_removals)[change.identifier];
        atPath.insert(std::lower_bound(atPath.begin(), atPath.end(), change.serial), change.serial);
    }
    m_dateCount.store(int(m_dates.size()));
}

void NamespaceQueue::eraseIndexLocked(const Change& change)
{
    if (change.kind == Kind::rename)
        m_renames.removeOne(change.serial);
    else if (change.kind == Kind::setDate)
        m_dates.remove(change.identifier, change.serial);
    else {
        PathIndex& index = change.kind == Kind::makeFolder ? m_folders : m_removals;
        if (const auto found = index.find(change.identifier); found != index.end() && found->removeOne(change.serial)
                                                              && found->isEmpty())
            index.erase(found);
    }
    m_dateCount.store(int(m_dates.size()));
}

std::optional<quint64> NamespaceQueue::lastAtLocked(const ItemIdentifier& identifier) const
{
    const auto folder = shownInLocked(m_folders, identifier);
    const auto removal = shownInLocked(m_removals, identifier);
    if (folder && removal)
        return std::max(*folder, *removal);
    return folder ? folder : removal;
}

bool NamespaceQueue::repeatsLocked(Kind kind, const ItemIdentifier& identifier) const
{
    if (!isRemoval(kind) && kind != Kind::makeFolder)
        return false;
    // A folder is made once where it is not; a removal follows no folder to make of its name (that one is
    // taken back, takeBackFolder(), unless a change queued after it goes through it) and no removal of the
    // item it would remove.
    const auto last = lastAtLocked(identifier);
    if (!last)
        return false;
    if (m_entries.at(*last).change.kind == Kind::makeFolder)
        return !isRemoval(kind) || !passedThroughLocked(*last, m_nextSerial);
    return isRemoval(kind);
}

std::optional<ItemIdentifier> NamespaceQueue::shownPathLocked(quint64 serial, const ItemIdentifier& path, bool itself) const
{
    ItemIdentifier shown = path;
    for (auto rename = std::upper_bound(m_renames.cbegin(), m_renames.cend(), serial); rename != m_renames.cend(); ++rename) {
        const Change& change = m_entries.at(*rename).change;
        if (!itself && change.identifier == shown)
            return std::nullopt;
        if (const auto moved = movedIdentifier(shown, change.identifier, change.target))
            shown = *moved;
        else if (atOrBelow(shown, change.target))
            return std::nullopt;
    }
    return shown;
}

std::optional<quint64> NamespaceQueue::shownInLocked(const PathIndex& index, const ItemIdentifier& shown) const
{
    if (index.isEmpty())
        return std::nullopt;
    // Undone from the last rename back: a change queued between two renames names the path of its time.
    ItemIdentifier path = shown;
    for (auto rename = m_renames.crbegin();; ++rename) {
        if (const auto found = index.constFind(path); found != index.cend())
            for (auto serial = found->crbegin(); serial != found->crend(); ++serial)
                if (shownPathLocked(*serial, path) == shown)
                    return *serial;
        for (;; ++rename) {
            if (rename == m_renames.crend())
                return std::nullopt;
            const Change& change = m_entries.at(*rename).change;
            if (const auto before = movedIdentifier(path, change.target, change.identifier)) {
                path = *before;
                break;
            }
        }
    }
}

void NamespaceQueue::eraseLocked(quint64 serial)
{
    const auto found = m_entries.find(serial);
    if (found == m_entries.end())
        return;
    eraseIndexLocked(found->second.change);
    m_entries.erase(found);
}

bool NamespaceQueue::renameCovers(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    return coveringRenameLocked(identifier).has_value();
}

bool NamespaceQueue::renameInFlight(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    for (const quint64 serial : m_renames) {
        const Entry& entry = m_entries.at(serial);
        if (entry.inFlight && (atOrBelow(identifier, entry.change.identifier) || atOrBelow(identifier, entry.change.target)))
            return true;
    }
    return false;
}

bool NamespaceQueue::isRenameSource(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_renames.cbegin(), m_renames.cend(), [&](quint64 serial) {
        const ItemIdentifier& source = m_entries.at(serial).change.identifier;
        return source == identifier || shownPathLocked(serial, source) == identifier;
    });
}

bool NamespaceQueue::isRenameTarget(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    return renameToLocked(identifier).has_value();
}

bool NamespaceQueue::arrivesLast(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    // A rename's target shows at the path only while nothing renamed after it moves the item on.
    const auto arrival = renameToLocked(identifier);
    const auto removal = shownInLocked(m_removals, identifier);
    return arrival && (!removal || *removal < *arrival);
}

bool NamespaceQueue::renamesLater(const ItemIdentifier& onServer) const
{
    std::lock_guard lock(m_mutex);
    ItemIdentifier path = onServer;
    for (const quint64 serial : m_renames) {
        const Change& change = m_entries.at(serial).change;
        if (change.identifier == path)
            return true;
        if (const auto after = movedIdentifier(path, change.identifier, change.target))
            path = *after;
    }
    return false;
}

std::optional<quint64> NamespaceQueue::coveringRenameLocked(const ItemIdentifier& identifier) const
{
    if (identifier == rootContainer && !m_renames.isEmpty())
        return m_renames.first();
    for (const quint64 serial : m_renames) {
        const Change& change = m_entries.at(serial).change;
        if (atOrBelow(identifier, change.identifier) || atOrBelow(identifier, change.target))
            return serial;
    }
    return std::nullopt;
}

ItemIdentifier NamespaceQueue::serverPathOf(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    // Undone from the last rename back: each names the paths the ones before it left.
    ItemIdentifier path = identifier;
    for (auto serial = m_renames.crbegin(); serial != m_renames.crend(); ++serial) {
        const Change& change = m_entries.at(*serial).change;
        if (const auto before = movedIdentifier(path, change.target, change.identifier))
            path = *before;
    }
    return path;
}

std::function<ItemIdentifier(const ItemIdentifier&)> NamespaceQueue::serverPaths() const
{
    QList<std::pair<ItemIdentifier, ItemIdentifier>> renames;
    {
        std::lock_guard lock(m_mutex);
        renames.reserve(m_renames.size());
        for (auto serial = m_renames.crbegin(); serial != m_renames.crend(); ++serial)
            renames.append({m_entries.at(*serial).change.target, m_entries.at(*serial).change.identifier});
    }
    return [renames = std::move(renames)](const ItemIdentifier& identifier) {
        ItemIdentifier path = identifier;
        for (const auto& [target, source] : renames)
            if (const auto before = movedIdentifier(path, target, source))
                path = *before;
        return path;
    };
}

ItemIdentifier NamespaceQueue::mountPathOf(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    ItemIdentifier path = identifier;
    for (const quint64 serial : m_renames) {
        const Change& change = m_entries.at(serial).change;
        if (const auto after = movedIdentifier(path, change.identifier, change.target))
            path = *after;
    }
    return path;
}

bool NamespaceQueue::settleRenames(const ItemIdentifier& identifier, milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    const auto until = steady_clock::now() + limit;
    while (const auto serial = coveringRenameLocked(identifier)) {
        Entry& entry = m_entries.at(*serial);
        if (entry.unreachable || m_stopped || refusedBeforeLocked(*serial))
            return false;
        // What keeps it back goes first: the changes before it at, above or below its paths. One the
        // server could not be asked for holds it until the server answers again, one it refused until
        // its back-off ends: no use waiting.
        m_urgentUpTo = std::max(m_urgentUpTo, *serial);
        for (auto& [other, earlier] : m_entries) {
            if (other > *serial)
                break;
            if (earlier.unreachable && !earlier.inFlight)
                return false;
            if (!earlier.inFlight && earlier.sameFailures == 0 && !earlier.deferred)
                earlier.due = std::min(earlier.due, steady_clock::now());
        }
        m_kick = true;
        m_timer.notify_all();
        if (m_changed.wait_until(lock, until) == std::cv_status::timeout && coveringRenameLocked(identifier))
            return false;
    }
    return true;
}

std::optional<quint64> NamespaceQueue::renameToLocked(const ItemIdentifier& target) const
{
    // Where the mount shows the item: a folder above renamed after it moved it on.
    for (const quint64 serial : m_renames)
        if (shownPathLocked(serial, m_entries.at(serial).change.target) == target)
            return serial;
    return std::nullopt;
}

void NamespaceQueue::awaitRenameTo(const ItemIdentifier& target)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] {
        const auto serial = renameToLocked(target);
        return m_stopped || !serial || !m_entries.at(*serial).inFlight;
    });
}

std::optional<ItemIdentifier> NamespaceQueue::replaceRename(const ItemIdentifier& target, Kind kind, const QByteArray& version)
{
    std::lock_guard lock(m_mutex);
    const auto serial = renameToLocked(target);
    // A rename the server may have made (its answer lost in an outage, or a host killed meanwhile) is
    // sent, and the removal follows it at the new path: one at the old path would find nothing there.
    if (!serial || m_entries.at(*serial).inFlight || m_entries.at(*serial).maybeMade)
        return std::nullopt;
    // A later change names the path of its time: the rename's target as the renames between moved it.
    ItemIdentifier renamedTo = m_entries.at(*serial).change.target;
    for (auto later = m_entries.upper_bound(*serial); later != m_entries.end(); ++later) {
        const Change& change = later->second.change;
        for (const ItemIdentifier& path : change.paths())
            if (atOrBelow(path, target) || atOrBelow(path, renamedTo))
                return std::nullopt;
        if (change.kind == Kind::rename)
            if (const auto moved = movedIdentifier(renamedTo, change.identifier, change.target))
                renamedTo = *moved;
    }
    const ItemIdentifier source = m_entries.at(*serial).change.identifier;
    if (m_removals.contains(source) || m_folders.contains(source))
        return std::nullopt;
    // In the rename's place: its source path holds only there, before the renames and removals queued
    // after it (a folder above renamed, or removed once emptied).
    Change removal;
    removal.serial = *serial;
    removal.kind = kind;
    removal.identifier = source;
    removal.version = version;
    removal.made = m_entries.at(*serial).change.made;
    if (!writeRecord(removal))
        return std::nullopt;
    Entry& entry = m_entries.at(*serial);
    eraseIndexLocked(entry.change);
    entry = Entry{};
    entry.change = std::move(removal);
    entry.due = steady_clock::now();
    indexLocked(entry.change);
    m_kick = true;
    m_timer.notify_all();
    m_changed.notify_all();
    checkLocked("replaceRename");
    return source;
}

std::optional<NamespaceQueue::Kind> NamespaceQueue::queued(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    const auto found = lastAtLocked(identifier);
    if (!found)
        return std::nullopt;
    return m_entries.at(*found).change.kind;
}

bool NamespaceQueue::removalQueued(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    return shownInLocked(m_removals, identifier).has_value();
}

bool NamespaceQueue::removalQueuedBefore(quint64 serial, const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    const QList<quint64> serials = m_removals.value(identifier);
    return std::any_of(serials.cbegin(), serials.cend(), [&](quint64 at) { return at < serial; });
}

std::optional<NamespaceQueue::Change> NamespaceQueue::laterRemoval(quint64 serial, const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    // Forward through the renames queued after `serial`: a change between two renames names the path of its time.
    ItemIdentifier path = identifier;
    quint64 from = serial;
    for (auto rename = std::upper_bound(m_renames.cbegin(), m_renames.cend(), serial);; ++rename) {
        const quint64 until = rename == m_renames.cend() ? std::numeric_limits<quint64>::max() : *rename;
        if (const auto found = m_removals.constFind(path); found != m_removals.cend())
            for (const quint64 at : *found) {
                const Entry& entry = m_entries.at(at);
                if (at > from && at < until && entry.change.kind == Kind::removeFile && !entry.change.leftTries
                    && !entry.inFlight && !madeAgainLocked(path, serial, at))
                    return entry.change;
            }
        if (rename == m_renames.cend())
            return std::nullopt;
        const Change& change = m_entries.at(*rename).change;
        if (const auto moved = movedIdentifier(path, change.identifier, change.target))
            path = *moved;
        else if (atOrBelow(path, change.target))
            return std::nullopt;   // another item renamed there: what follows is not this file
        from = *rename;
    }
}

bool NamespaceQueue::madeAgainLocked(const ItemIdentifier& identifier, quint64 after, quint64 before) const
{
    // A folder above made again in between: what is removed at `before` is in that new folder.
    for (ItemIdentifier at = parentOf(identifier); at != rootContainer; at = parentOf(at))
        if (const auto found = m_folders.constFind(at); found != m_folders.cend())
            for (const quint64 serial : *found)
                if (serial > after && serial < before)
                    return true;
    return false;
}

void NamespaceQueue::takeOutLocked(quint64 serial, const char* caller)
{
    removeRecord(serial);
    eraseLocked(serial);
    m_changed.notify_all();
    m_kick = true;
    m_timer.notify_all();
    checkLocked(caller);
}

bool NamespaceQueue::dropRemoval(quint64 serial)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(serial);
    if (found == m_entries.end() || found->second.inFlight || !isRemoval(found->second.change.kind))
        return false;
    takeOutLocked(serial, "dropRemoval");
    return true;
}

int NamespaceQueue::addDate(const ItemIdentifier& identifier, const QByteArray& version, const QDateTime& date)
{
    std::lock_guard lock(m_mutex);
    for (const quint64 serial : m_dates.values(identifier)) {
        Entry& entry = m_entries.at(serial);
        // Given its new date only while nothing queued after it is at, above or below the file.
        const auto after = std::find_if(m_entries.upper_bound(serial), m_entries.end(), [&](const auto& later) {
            const QList<ItemIdentifier> paths = later.second.change.paths();
            return std::any_of(paths.cbegin(), paths.cend(), [&](const ItemIdentifier& path) {
                return atOrBelow(path, identifier) || atOrBelow(identifier, path);
            });
        });
        if (entry.inFlight || after != m_entries.end())
            continue;
        // One request sets the last date given.
        Change changed = entry.change;
        changed.modified = date;
        if (!writeRecord(changed))
            return errno ? errno : EIO;
        entry.change = std::move(changed);
        return 0;
    }
    Change change;
    change.kind = Kind::setDate;
    change.identifier = identifier;
    change.version = version;
    change.modified = date;
    return addLocked(std::move(change));
}

QList<quint64> NamespaceQueue::datesShownAtLocked(const ItemIdentifier& identifier) const
{
    QList<quint64> found;
    for (auto date = m_dates.cbegin(); date != m_dates.cend(); ++date)
        if (shownPathLocked(date.value(), date.key(), true) == identifier)
            found.append(date.value());
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<QDateTime> NamespaceQueue::shownDate(const ItemIdentifier& identifier) const
{
    if (m_dateCount.load() == 0)
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    const QList<quint64> dates = datesShownAtLocked(identifier);
    if (dates.isEmpty())
        return std::nullopt;
    return m_entries.at(dates.last()).change.modified;
}

bool NamespaceQueue::dateQueued(const ItemIdentifier& identifier) const
{
    if (m_dateCount.load() == 0)
        return false;
    std::lock_guard lock(m_mutex);
    return !datesShownAtLocked(identifier).isEmpty();
}

void NamespaceQueue::takeBackDate(const ItemIdentifier& identifier)
{
    if (m_dateCount.load() == 0)
        return;
    std::lock_guard lock(m_mutex);
    for (const quint64 serial : datesShownAtLocked(identifier)) {
        if (m_entries.at(serial).inFlight)
            continue;
        removeRecord(serial);
        eraseLocked(serial);
    }
    m_changed.notify_all();
    checkLocked("takeBackDate");
}

int NamespaceQueue::markReused(const ItemIdentifier& identifier, bool reused)
{
    std::lock_guard lock(m_mutex);
    const auto found = shownInLocked(m_removals, identifier);
    if (!found || m_entries.at(*found).leaving)
        return 0;
    Change& change = m_entries.at(*found).change;
    if (change.reused == reused)
        return 0;
    change.reused = reused;
    if (!writeRecord(change)) {
        change.reused = !reused;
        return errno ? errno : EIO;
    }
    return 0;
}

bool NamespaceQueue::renameMadeFolder(const ItemIdentifier& from, const ItemIdentifier& to)
{
    std::lock_guard lock(m_mutex);
    // The one the mount shows at `from`: one made there before a rename took it away is that rename's.
    const auto found = shownInLocked(m_folders, from);
    // One the server may have made already (sent before, or left by a killed host) is renamed there.
    if (!found || m_entries.at(*found).inFlight || m_entries.at(*found).maybeMade)
        return false;
    const quint64 made = *found;
    // Made at `to` in its place in the order: nothing queued after it may need `to` otherwise first.
    for (auto later = m_entries.upper_bound(made); later != m_entries.end(); ++later)
        for (const ItemIdentifier& path : later->second.change.paths()) {
            if (atOrBelow(path, from)) {
                if (later->second.inFlight)
                    return false;
                continue;
            }
            if (onOnePath(path, to))
                return false;
        }
    for (auto at = m_entries.find(made); at != m_entries.end(); ++at) {
        Change& change = at->second.change;
        const auto moved = movedIdentifier(change.identifier, from, to);
        const auto movedTarget = change.kind == Kind::rename ? movedIdentifier(change.target, from, to) : std::nullopt;
        if (!moved && !movedTarget)
            continue;
        eraseIndexLocked(change);
        change.identifier = moved.value_or(change.identifier);
        change.target = movedTarget.value_or(change.target);
        indexLocked(change);
        if (!writeRecord(change))
            BKH_LOG_ERROR(QStringLiteral("cannot journal the new path of the change of ") + change.identifier);
    }
    m_kick = true;
    m_timer.notify_all();
    checkLocked("renameMadeFolder");
    return true;
}

bool NamespaceQueue::extendRename(const Change& change)
{
    std::lock_guard lock(m_mutex);
    const auto found = std::find_if(m_renames.crbegin(), m_renames.crend(),
                                    [&](quint64 serial) { return m_entries.at(serial).change.target == change.identifier; });
    if (found == m_renames.crend())
        return false;
    const quint64 serial = *found;
    const Entry& entry = m_entries.at(serial);
    if (entry.inFlight || entry.maybeMade || entry.change.identifier == change.target)
        return false;
    const auto neededAfter = [&](const ItemIdentifier& ours) {
        for (auto later = m_entries.upper_bound(serial); later != m_entries.end(); ++later)
            for (const ItemIdentifier& path : later->second.change.paths())
                if (onOnePath(path, ours))
                    return true;
        return false;
    };
    if (neededAfter(change.identifier))
        return false;
    Change extended = entry.change;
    extended.target = change.target;
    extended.size = change.size;
    extended.modified = change.modified;
    if (!neededAfter(change.target)) {
        // In the rename's place.
        if (!writeRecord(extended))
            return false;
        m_entries.at(serial).change = std::move(extended);
        m_kick = true;
        m_timer.notify_all();
        checkLocked("extendRename");
        return true;
    }
    // What is queued after it makes the new path first (its folder): the rename goes last, from where the
    // server has the item, and its record names the one it replaces for a replay after a kill in between.
    if (neededAfter(extended.identifier))
        return false;
    extended.replaces = serial;
    if (addLocked(std::move(extended)) != 0)
        return false;
    removeRecord(serial);
    eraseLocked(serial);
    checkLocked("extendRename");
    return true;
}

std::optional<NamespaceQueue::Change> NamespaceQueue::takeBackRename(const ItemIdentifier& source,
                                                                     const ItemIdentifier& target, milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    const auto renameOf = [&]() -> std::optional<quint64> {
        for (const quint64 serial : m_renames)
            if (m_entries.at(serial).change.identifier == source && m_entries.at(serial).change.target == target)
                return serial;
        return std::nullopt;
    };
    // A try that cannot reach the server ends at once, having sent nothing.
    m_changed.wait_for(lock, limit, [&] {
        const auto serial = renameOf();
        return m_stopped || !serial || !m_entries.at(*serial).inFlight;
    });
    const auto serial = renameOf();
    if (!serial || m_entries.at(*serial).inFlight || m_entries.at(*serial).maybeMade)
        return std::nullopt;
    for (auto later = m_entries.upper_bound(*serial); later != m_entries.end(); ++later)
        for (const ItemIdentifier& path : later->second.change.paths())
            for (const ItemIdentifier& ours : {source, target})
                if (atOrBelow(path, ours) || atOrBelow(ours, path))
                    return std::nullopt;
    const Change change = m_entries.at(*serial).change;
    takeOutLocked(*serial, "takeBackRename");
    return change;
}

bool NamespaceQueue::awaitsFolder(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    if (m_entries.empty())
        return false;
    for (ItemIdentifier at = identifier; at != rootContainer; at = parentOf(at))
        if (shownInLocked(m_folders, at))
            return true;
    return false;
}

bool NamespaceQueue::takeBack(const ItemIdentifier& identifier)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] {
        const auto found = lastAtLocked(identifier);
        return m_stopped || !found || !m_entries.at(*found).inFlight;
    });
    const auto found = lastAtLocked(identifier);
    if (!found || m_entries.at(*found).inFlight)
        return false;
    const quint64 serial = *found;
    takeOutLocked(serial, "takeBack");
    return true;
}

NamespaceQueue::FolderTakenBack NamespaceQueue::takeBackFolder(const ItemIdentifier& identifier, const QByteArray& version,
                                                                int* error)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] {
        const auto found = shownInLocked(m_folders, identifier);
        return m_stopped || !found || !m_entries.at(*found).inFlight;
    });
    const auto found = shownInLocked(m_folders, identifier);
    if (!found || m_entries.at(*found).inFlight)
        return FolderTakenBack::none;
    const quint64 serial = *found;
    const Entry folder = m_entries.at(serial);
    // One made after a removal of its name still queued was never sent: the order keeps it back.
    const auto removal = shownInLocked(m_removals, identifier);
    const bool afterRemoval = removal && *removal < serial;
    // One a change queued after it names a path in (a file moved in, the folder above renamed, the file
    // moved out) is made for that change, and removed after it.
    const bool passedThrough = passedThroughLocked(serial, m_nextSerial);
    if (!passedThrough)
        eraseLocked(serial);
    bool removalQueued = false;
    if (passedThrough || (folder.maybeMade && !afterRemoval)) {
        // Queued after what is queued below it, which goes first; its record is written before the
        // folder's goes (a replay takes a removal after a folder to make for this).
        Change removal;
        removal.kind = Kind::removeFolder;
        removal.identifier = identifier;
        removal.version = version;
        if (const int failed = addLocked(std::move(removal))) {
            if (!passedThrough) {
                indexLocked(folder.change);
                m_entries.emplace(serial, folder);
            }
            *error = failed;
            return FolderTakenBack::none;
        }
        removalQueued = true;
    }
    if (!passedThrough)
        removeRecord(serial);
    m_changed.notify_all();
    m_kick = true;
    m_timer.notify_all();
    checkLocked("takeBackFolder");
    return removalQueued ? FolderTakenBack::removalQueued : FolderTakenBack::takenBack;
}

bool NamespaceQueue::passedThroughLocked(quint64 serial, quint64 before) const
{
    ItemIdentifier folder = m_entries.at(serial).change.identifier;
    for (auto later = m_entries.upper_bound(serial); later != m_entries.end() && later->first < before; ++later) {
        const Change& change = later->second.change;
        for (const ItemIdentifier& path : change.paths())
            if (path != folder && atOrBelow(path, folder))
                return true;
        if (change.kind == Kind::rename)
            folder = movedIdentifier(folder, change.identifier, change.target).value_or(folder);
    }
    return false;
}

bool NamespaceQueue::takeBackIdle(const ItemIdentifier& identifier, milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    // While the server answers (a change landed a moment ago), a removal being sent lands: the caller
    // makes its entry after it rather than wait for the server (git checkout removes and makes files one
    // after the other). Otherwise its try may end at once unsent, and the removal is taken back.
    const bool answering = !m_serverSilent && m_lastAnswer && steady_clock::now() - *m_lastAnswer < seconds(1);
    if (!answering)
        m_changed.wait_for(lock, limit, [&] {
            const auto found = shownInLocked(m_removals, identifier);
            return m_stopped || !found || !m_entries.at(*found).inFlight;
        });
    // Only the last change at the name: a folder made there after it stays made.
    const auto found = shownInLocked(m_removals, identifier);
    if (!found || lastAtLocked(identifier) != found)
        return false;
    const quint64 serial = *found;
    const Entry& entry = m_entries.at(serial);
    if (entry.inFlight)
        return false;
    takeOutLocked(serial, "takeBackIdle");
    return true;
}

bool NamespaceQueue::settle(const ItemIdentifier& identifier, milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    // The last change at the name leaves the queue after every one before it there.
    const auto queuedSerial = [&] { return lastAtLocked(identifier).value_or(0); };
    if (const quint64 serial = queuedSerial()) {
        // One refused waits out its back-off, and what it keeps back with it: no use waiting.
        if (refusedBeforeLocked(serial))
            return false;
        // What keeps it back goes first.
        m_urgentUpTo = std::max(m_urgentUpTo, serial);
        for (auto& [other, earlier] : m_entries) {
            if (other > serial)
                break;
            if (!earlier.inFlight && !earlier.unreachable && earlier.sameFailures == 0)
                earlier.due = std::min(earlier.due, steady_clock::now());
        }
        m_kick = true;
        m_timer.notify_all();
    }
    m_changed.wait_for(lock, limit, [&] { return !queuedSerial() || refusedBeforeLocked(queuedSerial()); });
    return !queuedSerial();
}

std::optional<quint64> NamespaceQueue::heldSinceLocked(const ItemIdentifier& identifier) const
{
    if (m_holds.isEmpty())
        return std::nullopt;
    std::optional<quint64> since;
    for (ItemIdentifier at = identifier;; at = parentOf(at)) {
        if (const auto found = m_holds.constFind(at); found != m_holds.constEnd())
            since = std::min(since.value_or(found->since), found->since);
        if (at == rootContainer)
            return since;
    }
}

bool NamespaceQueue::inFlightAtOrBelowLocked(const ItemIdentifier& identifier) const
{
    if (m_inFlight == 0)
        return false;
    for (const auto& [serial, entry] : m_entries)
        if (entry.inFlight)
            for (const ItemIdentifier& path : entry.change.paths())
                if (atOrBelow(path, identifier))
                    return true;
    return false;
}

void NamespaceQueue::hold(const ItemIdentifier& identifier)
{
    std::unique_lock lock(m_mutex);
    Hold& hold = m_holds[identifier];
    if (hold.count++ == 0)
        hold.since = ++m_events;
    m_changed.wait(lock, [&] { return m_stopped || !inFlightAtOrBelowLocked(identifier); });
}

void NamespaceQueue::release(const ItemIdentifier& identifier)
{
    std::lock_guard lock(m_mutex);
    if (const auto found = m_holds.find(identifier); found != m_holds.end() && --found->count <= 0)
        m_holds.erase(found);
    m_kick = true;
    m_timer.notify_all();
}

void NamespaceQueue::moveTree(const ItemIdentifier& from, const ItemIdentifier& to, bool onlyShown)
{
    std::lock_guard lock(m_mutex);
    // Decided before any moves: a rename moved changes what the ones before it show.
    const auto shownThere = [&](quint64 serial, const ItemIdentifier& path) {
        return !onlyShown || shownPathLocked(serial, path, true) == path;
    };
    QList<std::tuple<quint64, std::optional<ItemIdentifier>, std::optional<ItemIdentifier>>> moving;
    for (const auto& [serial, entry] : m_entries) {
        auto moved = movedIdentifier(entry.change.identifier, from, to);
        auto movedTarget = entry.change.kind == Kind::rename ? movedIdentifier(entry.change.target, from, to) : std::nullopt;
        if (moved && !shownThere(serial, entry.change.identifier))
            moved.reset();
        if (movedTarget && !shownThere(serial, entry.change.target))
            movedTarget.reset();
        if (moved || movedTarget)
            moving.append({serial, moved, movedTarget});
    }
    for (const auto& [serial, moved, movedTarget] : moving) {
        Entry& entry = m_entries.at(serial);
        eraseIndexLocked(entry.change);
        entry.change.identifier = moved.value_or(entry.change.identifier);
        entry.change.target = movedTarget.value_or(entry.change.target);
        indexLocked(entry.change);
        if (!entry.leaving && !writeRecord(entry.change))
            BKH_LOG_ERROR(QStringLiteral("cannot journal the new path of the change of ") + entry.change.identifier);
    }
    checkLocked("moveTree");
}

int NamespaceQueue::pending() const
{
    std::lock_guard lock(m_mutex);
    return int(m_entries.size());
}

std::optional<QDateTime> NamespaceQueue::oldestChange() const
{
    std::lock_guard lock(m_mutex);
    if (m_entries.empty())
        return std::nullopt;
    return m_entries.begin()->second.change.made;
}

void NamespaceQueue::serverAnswers()
{
    std::lock_guard lock(m_mutex);
    m_serverSilent = false;
    bool any = false;
    if (m_anyUnreachable) {
        m_anyUnreachable = false;
        for (auto& [serial, entry] : m_entries) {
            if (entry.unreachable && !entry.inFlight) {
                entry.unreachable = false;
                entry.backoff = milliseconds(0);
                entry.due = steady_clock::now();
                any = true;
            }
            m_anyUnreachable = m_anyUnreachable || entry.unreachable;
        }
    }
    if (any) {
        m_kick = true;
        m_timer.notify_all();
    }
}

void NamespaceQueue::retryNow()
{
    std::lock_guard lock(m_mutex);
    // An outage waits for the server's answer, a refusal for its back-off (as the saves').
    for (auto& [serial, entry] : m_entries)
        if (!entry.unreachable && !entry.inFlight && entry.sameFailures == 0)
            entry.due = std::min(entry.due, steady_clock::now());
    m_kick = true;
    m_timer.notify_all();
}

int NamespaceQueue::sendAll(milliseconds limit, const std::function<bool()>& giveUp)
{
    std::unique_lock lock(m_mutex);
    if (!m_entries.empty())
        m_urgentUpTo = std::max(m_urgentUpTo, m_entries.rbegin()->first);
    for (auto& [serial, entry] : m_entries)
        if (!entry.inFlight)
            entry.due = steady_clock::now();
    m_kick = true;
    m_timer.notify_all();
    const auto deadline = steady_clock::now() + limit;
    const auto over = [&] { return m_entries.empty() || m_stopped; };
    while (!m_changed.wait_until(lock, std::min(deadline, steady_clock::now() + milliseconds(100)), over))
        if (steady_clock::now() >= deadline || (giveUp && giveUp()))
            break;
    return int(m_entries.size());
}

bool NamespaceQueue::refusedBeforeLocked(quint64 serial) const
{
    const auto waitsOut = [](const Entry& entry) { return !entry.inFlight && entry.sameFailures > 0; };
    if (std::none_of(m_entries.cbegin(), m_entries.upper_bound(serial), [&](const auto& at) { return waitsOut(at.second); }))
        return false;
    // The paths of the changes that wait out a refusal or are kept back by one, and the folders above them.
    QSet<ItemIdentifier> refused;
    QSet<ItemIdentifier> aboveRefused;
    for (auto at = m_entries.cbegin(); at != m_entries.upper_bound(serial); ++at) {
        if (!waitsOut(at->second)) {
            QSet<ItemIdentifier> paths = refused;
            QSet<ItemIdentifier> above = aboveRefused;
            if (!blockedLocked(at->second.change, &paths, &above))
                continue;
            refused = std::move(paths);
            aboveRefused = std::move(above);
        } else {
            blockedLocked(at->second.change, &refused, &aboveRefused);
        }
        if (at->first == serial)
            return true;
    }
    return false;
}

bool NamespaceQueue::blockedLocked(const Change& change, QSet<ItemIdentifier>* earlier, QSet<ItemIdentifier>* aboveEarlier)
{
    bool blocked = false;
    // By the share's names: another case of a path is the same path there.
    QList<ItemIdentifier> paths = change.paths();
    for (ItemIdentifier& path : paths)
        path = shareNameKey(path);
    for (const ItemIdentifier& path : paths) {
        blocked = blocked || earlier->contains(path) || aboveEarlier->contains(path);
        for (ItemIdentifier above = parentOf(path); above != rootContainer; above = parentOf(above))
            blocked = blocked || earlier->contains(above);
    }
    for (const ItemIdentifier& path : paths) {
        for (ItemIdentifier above = parentOf(path); above != rootContainer; above = parentOf(above))
            aboveEarlier->insert(above);
        earlier->insert(path);
    }
    return blocked;
}

void NamespaceQueue::dispatchLocked(steady_clock::time_point* next)
{
    const auto now = steady_clock::now();
    // The paths of the changes before this one, and every folder above them.
    QSet<ItemIdentifier> earlier;
    QSet<ItemIdentifier> aboveEarlier;
    auto lastChange = m_lastChange;
    if (m_options.lastWrite)
        lastChange = std::max(lastChange, m_options.lastWrite());
    for (auto& [serial, entry] : m_entries) {
        if (m_inFlight >= m_options.maxSending)
            return;   // an end starts the next
        // Made later than any change waiting for it: those after it wait as well, so the queue of a long
        // rm -rf is not walked at each of its calls.
        if (entry.waitsForPause && !entry.inFlight && serial > m_urgentUpTo) {
            const auto until = std::min(lastChange + m_options.changesPause, entry.added + m_options.quietLongest);
            if (until > now) {
                *next = std::min(*next, until);
                return;
            }
            entry.waitsForPause = false;
        }
        const bool blocked = blockedLocked(entry.change, &earlier, &aboveEarlier);
        const QList<ItemIdentifier> paths = entry.change.paths();
        if (blocked || entry.inFlight
            || std::any_of(paths.cbegin(), paths.cend(), [&](const ItemIdentifier& path) { return heldSinceLocked(path).has_value(); }))
            continue;
        if (entry.due > now) {
            *next = std::min(*next, entry.due);
            continue;
        }
        entry.inFlight = true;
        entry.started = ++m_events;
        m_inFlight += 1;
        m_senders.post([this, serial = serial] { run(serial); });
    }
}

void NamespaceQueue::run(quint64 serial)
{
    Change change;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_entries.find(serial);
        if (found == m_entries.end())
            return;
        change = found->second.change;
        change.lookFirst = found->second.maybeMade || m_serverSilent;
    }
    QString why;
    const Outcome outcome = m_send(change, &why);
    QString told;
    bool spent = false;
    {
        std::lock_guard lock(m_mutex);
        Entry& entry = m_entries.at(serial);
        entry.maybeMade = entry.maybeMade || (outcome != Outcome::notSent && outcome != Outcome::later);
        if (outcome != Outcome::later)
            m_serverSilent = outcome == Outcome::unreachable || outcome == Outcome::notSent;
        const auto backOff = [&] {
            entry.backoff = entry.backoff.count() ? std::min(entry.backoff * 2, m_options.retryLongest) : m_options.retryFirst;
            entry.due = steady_clock::now() + entry.backoff;
        };
        bool over = false;
        entry.deferred = outcome == Outcome::later;
        switch (outcome) {
        case Outcome::done:
            over = true;
            break;
        case Outcome::kept:
            over = true;
            told = why;
            break;
        case Outcome::later:
            entry.due = steady_clock::now() + laterDelay;
            break;
        case Outcome::unreachable:
        case Outcome::notSent:
            entry.unreachable = true;
            m_anyUnreachable = true;
            backOff();
            break;
        case Outcome::refused:
            entry.unreachable = false;
            entry.sameFailures = why == entry.lastFailure ? entry.sameFailures + 1 : 1;
            entry.lastFailure = why;
            if (entry.sameFailures >= m_options.giveUpAfter) {
                over = true;
                told = why;
                BKH_LOG_WARNING(QStringLiteral("the server refused the change (") + kindName(change.kind) + QStringLiteral(") of ")
                                + change.identifier + QStringLiteral(" %1 times: it stays as it is there (%2)")
                                                          .arg(entry.sameFailures)
                                                          .arg(why));
            } else {
                backOff();
            }
            break;
        }
        if (over) {
            // In flight until its record is gone: what it keeps back stays back (see replay()).
            spent = true;
            entry.leaving = true;
            change = entry.change;
        } else {
            entry.inFlight = false;
            m_inFlight -= 1;
        }
        if (outcome == Outcome::done || outcome == Outcome::refused || outcome == Outcome::kept) {
            m_lastAnswer = steady_clock::now();
            // The server answers: what waited out an outage goes again.
            if (std::exchange(m_anyUnreachable, false))
                for (auto& [other, waiting] : m_entries) {
                    if (waiting.unreachable && !waiting.inFlight) {
                        waiting.unreachable = false;
                        waiting.backoff = milliseconds(0);
                        waiting.due = steady_clock::now();
                    }
                    m_anyUnreachable = m_anyUnreachable || waiting.unreachable;
                }
        }
        m_kick = true;
        m_timer.notify_all();
        m_changed.notify_all();
        checkLocked("run");
    }
    // Outside the lock: the log's cut when it empties frees its blocks, and the mount's calls would wait
    // for the disk with it. Serials are never reused and a leaving entry's record is not written again; a
    // kill before this line sends the change once more, as one just before the lock above would.
    if (spent) {
        removeRecord(serial);
        std::lock_guard lock(m_mutex);
        m_inFlight -= 1;
        eraseLocked(serial);
        m_kick = true;
        m_timer.notify_all();
        m_changed.notify_all();
        checkLocked("run");
    }
    if (!told.isEmpty() && m_tell)
        m_tell(change, told);
    else if (outcome == Outcome::done && m_landed)
        m_landed(change);
}

void NamespaceQueue::timerLoop()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopped) {
        auto next = steady_clock::time_point::max();
        m_kick = false;
        dispatchLocked(&next);
        const auto woken = [&] { return m_stopped || m_kick; };
        m_timerWakesAt = next;
        if (next == steady_clock::time_point::max())
            m_timer.wait(lock, woken);
        else
            m_timer.wait_until(lock, next, woken);
    }
}

QString NamespaceQueue::checkLockedText() const
{
    qsizetype atPaths = 0;
    for (const PathIndex* index : {&m_removals, &m_folders})
        for (const QList<quint64>& serials : *index) {
            if (serials.isEmpty() || !std::is_sorted(serials.cbegin(), serials.cend()))
                return QStringLiteral("the changes at a path are not indexed in their order");
            atPaths += serials.size();
        }
    if (atPaths + m_renames.size() + m_dates.size() != qsizetype(m_entries.size()))
        return QStringLiteral("%1 changes, %2 removals and folders to make, %3 renames and %4 dates indexed")
            .arg(m_entries.size())
            .arg(atPaths)
            .arg(m_renames.size())
            .arg(m_dates.size());
    int inFlight = 0;
    QSet<ItemIdentifier> earlier;
    QSet<ItemIdentifier> aboveEarlier;
    QHash<ItemIdentifier, bool> lastShown;   // whether the last change shown there is a removal
    for (const auto& [serial, entry] : m_entries) {
        const ItemIdentifier& identifier = entry.change.identifier;
        if (entry.change.kind == Kind::rename       ? !m_renames.contains(serial) || entry.change.target == identifier
            : entry.change.kind == Kind::makeFolder ? !m_folders.value(identifier).contains(serial)
            : entry.change.kind == Kind::setDate    ? !m_dates.contains(identifier, serial)
                                                    : !m_removals.value(identifier).contains(serial))
            return identifier + QStringLiteral(": indexed under another change, or renamed to itself");
        // Where the mount shows them, a folder to make and a removal take turns: a folder is made where
        // a removal freed the name, a removal removes what is there.
        if (entry.change.kind != Kind::rename && entry.change.kind != Kind::setDate) {
            const bool removal = isRemoval(entry.change.kind);
            if (const auto shown = m_renames.isEmpty() ? identifier : shownPathLocked(serial, identifier)) {
                if (const auto before = lastShown.constFind(*shown); before != lastShown.cend() && *before == removal)
                    return *shown + (removal ? QStringLiteral(": removed twice in a row") : QStringLiteral(": made twice in a row"));
                lastShown.insert(*shown, removal);
            }
        }
        const bool blocked = blockedLocked(entry.change, &earlier, &aboveEarlier);
        if (entry.inFlight) {
            inFlight += 1;
            if (blocked)
                return identifier + QStringLiteral(": in flight before a change queued earlier at, above or below it");
            // A hold placed while it was in flight waits for its end; one placed before must have kept it back.
            for (const ItemIdentifier& path : entry.change.paths())
                if (const auto since = heldSinceLocked(path); since && *since < entry.started)
                    return identifier + QStringLiteral(": started under a hold");
        }
        if (!entry.leaving && !m_log.holds(recordKey(serial)))
            return identifier + QStringLiteral(": queued without its journal record");
    }
    if (inFlight != m_inFlight)
        return QStringLiteral("%1 in flight, %2 counted").arg(inFlight).arg(m_inFlight);
    return {};
}

QString NamespaceQueue::check() const
{
    std::lock_guard lock(m_mutex);
    return checkLockedText();
}

void NamespaceQueue::checkLocked(const char* where) const
{
    if (!m_options.checkInvariants)
        return;
    if (const QString broken = checkLockedText(); !broken.isEmpty())
        BKH_LOG_ERROR(QStringLiteral("name change invariant broken after ") + QLatin1String(where) + QStringLiteral(": ")
                      + broken);
}

} // namespace fp
