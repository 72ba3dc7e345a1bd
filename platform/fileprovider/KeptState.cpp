/*
 * Saves a snapshot of folder listings and cached-file records to one file, loads it again, and
 * runs the thread that decides when to save. changed() only sets marks; run() waits for them to
 * settle, calls the function given to start() and hands the state to write(), which encodes it and
 * puts the file in place. read() goes the other way through decode(), which gives a whole state or
 * nothing. m_mutex guards m_stopping and the waits, the marks are atomics, and m_collect is
 * changed only once stop() has joined the thread.
 */
#include "platform/fileprovider/KeptState.h"

#include "platform/core/Log.h"
#include "platform/fileprovider/ItemPaths.h"

#include <QDataStream>
#include <QFile>
#include <QIODevice>

#include <cstdio>

namespace fp {

namespace {

// Written ahead of all else with the format, and decode() refuses bytes where either differs. A
// change to the order or type of any field below needs a new format number, or files already on
// disk would be misread.
constexpr quint32 magic = 0x424b4b53;
// 2: named by server paths; the mount's paths before.
constexpr quint32 format = 2;

/// An entry as a run before listed it.
class KeptItem : public Item {
public:
    ItemIdentifier identifier;
    ItemIdentifier parent;
    QString name;
    QString type;
    std::optional<quint64> size;
    std::optional<QDateTime> created;
    std::optional<QDateTime> modified;
    std::optional<QDateTime> used;
    ItemVersion version;
    Capabilities granted = 0;
    std::optional<qint64> children;
    FileSystemFlags flags = 0;

    ItemIdentifier itemIdentifier() const override { return identifier; }
    ItemIdentifier parentItemIdentifier() const override { return parent; }
    QString filename() const override { return name; }
    QString contentType() const override { return type; }
    std::optional<quint64> documentSize() const override { return size; }
    std::optional<QDateTime> creationDate() const override { return created; }
    std::optional<QDateTime> contentModificationDate() const override { return modified; }
    std::optional<QDateTime> lastUsedDate() const override { return used; }
    ItemVersion itemVersion() const override { return version; }
    Capabilities capabilities() const override { return granted; }
    std::optional<qint64> childItemCount() const override { return children; }
    FileSystemFlags fileSystemFlags() const override { return flags; }

    /// `item` as `folder` lists it.
    static std::shared_ptr<KeptItem> in(const Item& item, const ItemIdentifier& folder)
    {
        auto kept = std::make_shared<KeptItem>();
        // Built from the folder and the name, not copied, so that at() can list an entry
        // elsewhere: "c.txt" in "a\b" becomes "a\b\c.txt", and in the root just "c.txt".
        kept->identifier = childIdentifier(folder, item.filename());
        kept->parent = folder;
        kept->name = item.filename();
        kept->type = item.contentType();
        kept->size = item.documentSize();
        kept->created = item.creationDate();
        kept->modified = item.contentModificationDate();
        kept->used = item.lastUsedDate();
        kept->version = item.itemVersion();
        kept->granted = item.capabilities();
        kept->children = item.childItemCount();
        kept->flags = item.fileSystemFlags();
        return kept;
    }
};

// A flag goes first and the value only when there is one, so an unknown size stays distinct from a
// size of 0. get() reads the same two steps.
template <typename T>
void put(QDataStream& out, const std::optional<T>& value)
{
    out << value.has_value();
    if (value)
        out << *value;
}

template <typename T>
void get(QDataStream& in, std::optional<T>* value)
{
    bool has = false;
    in >> has;
    if (!has)
        return value->reset();
    T read{};
    in >> read;
    *value = read;
}

} // namespace

// Works on its own copy of the state. pathOf is asked for folders and cached files; entries follow
// their folder, so with "a" moved to "b" the entry "a\x" becomes "b\x".
KeptState::State KeptState::at(State state, const std::function<ItemIdentifier(const ItemIdentifier&)>& pathOf)
{
    for (auto& [folder, items] : state.listings) {
        const ItemIdentifier moved = pathOf(folder);
        if (moved == folder)
            continue;
        folder = moved;
        // New items take the place of the old ones, which the caller's state may still share and
        // which must keep their paths.
        for (ItemPtr& item : items)
            item = KeptItem::in(*item, moved);
    }
    for (Contents& file : state.contents)
        file.identifier = pathOf(file.identifier);
    return state;
}

QByteArray KeptState::encode(const State& state)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Pinned here and in decode(), so that a file written under one Qt release reads the same
    // under a later one.
    out.setVersion(QDataStream::Qt_6_0);
    out << magic << format << state.owner.first << state.owner.second << quint32(state.listings.size());
    for (const auto& [folder, items] : state.listings) {
        out << folder << quint32(items.size());
        for (const ItemPtr& item : items) {
            out << item->itemIdentifier() << item->parentItemIdentifier() << item->filename() << item->contentType();
            put(out, item->documentSize());
            put(out, item->creationDate());
            put(out, item->contentModificationDate());
            put(out, item->lastUsedDate());
            out << item->itemVersion().contentVersion << item->itemVersion().metadataVersion
                << quint32(item->capabilities());
            put(out, item->childItemCount());
            out << quint32(item->fileSystemFlags());
        }
    }
    out << quint32(state.contents.size());
    for (const Contents& kept : state.contents)
        out << kept.identifier << kept.version << kept.inode << kept.size << kept.modifiedNs;
    return bytes;
}

std::optional<KeptState::State> KeptState::decode(const QByteArray& bytes)
{
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 readMagic = 0;
    quint32 readFormat = 0;
    State state;
    quint32 folders = 0;
    in >> readMagic >> readFormat >> state.owner.first >> state.owner.second >> folders;
    if (readMagic != magic || readFormat != format)
        return std::nullopt;
    // The count comes from the file and may be far larger than what follows it; the status check
    // ends the loop at the first read past the end.
    for (quint32 f = 0; f < folders && in.status() == QDataStream::Ok; ++f) {
        ItemIdentifier folder;
        quint32 count = 0;
        in >> folder >> count;
        QList<ItemPtr> items;
        for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
            auto item = std::make_shared<KeptItem>();
            quint32 granted = 0;
            quint32 flags = 0;
            in >> item->identifier >> item->parent >> item->name >> item->type;
            get(in, &item->size);
            get(in, &item->created);
            get(in, &item->modified);
            get(in, &item->used);
            in >> item->version.contentVersion >> item->version.metadataVersion >> granted;
            get(in, &item->children);
            in >> flags;
            item->granted = Capabilities(granted);
            item->flags = FileSystemFlags(flags);
            items.append(item);
        }
        state.listings.append({folder, items});
    }
    quint32 contents = 0;
    in >> contents;
    for (quint32 c = 0; c < contents && in.status() == QDataStream::Ok; ++c) {
        Contents kept;
        in >> kept.identifier >> kept.version >> kept.inode >> kept.size >> kept.modifiedNs;
        state.contents.append(kept);
    }
    // A file cut short (a full disk) is none at all.
    if (in.status() != QDataStream::Ok || !in.atEnd())
        return std::nullopt;
    return state;
}

std::optional<KeptState::State> KeptState::read() const
{
    QFile file(m_path);
    // No file is the normal case at a first start, so only one that opens but does not decode is
    // logged.
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const auto state = decode(file.readAll());
    if (!state)
        BKH_LOG_WARNING(QStringLiteral("what the last run listed cannot be read: ") + m_path);
    return state;
}

void KeptState::write(const State& state) const
{
    // Beside the real file, so the rename below stays within one file system and swaps the whole
    // file in at once.
    const QString part = m_path + QStringLiteral(".part");
    QFile file(part);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        BKH_LOG_WARNING(QStringLiteral("cannot keep what the drive listed: ") + file.errorString());
        return;
    }
    // The names of the user's files, as the cached contents beside it: the user's only.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = encode(state);
    const bool whole = file.write(bytes) == bytes.size();
    file.close();
    // std::rename replaces an existing file, which QFile::rename refuses to do. On a short write
    // or a failed rename the earlier state stays in place and only the part file goes.
    if (!whole || std::rename(QFile::encodeName(part).constData(), QFile::encodeName(m_path).constData()) != 0) {
        BKH_LOG_WARNING(QStringLiteral("cannot keep what the drive listed: ") + part);
        QFile::remove(part);
    }
}

void KeptState::start(std::function<State()> collect)
{
    // Ends a thread from an earlier start() before m_collect is replaced, as run() calls it
    // without the lock. It also clears the mark, so the first write waits for a new change.
    stop();
    m_collect = std::move(collect);
    {
        std::lock_guard lock(m_mutex);
        m_stopping = false;
    }
    m_thread = std::thread([this] { run(); });
}

void KeptState::changed()
{
    // Read first: during a run of changes the mark is already set, and many threads call this.
    if (!m_again.load(std::memory_order_relaxed))
        m_again.store(true, std::memory_order_relaxed);
    // Only the call that turns the mark from false to true goes on to the lock and the wake-up;
    // the others return here until run() clears it.
    if (m_dirty.load(std::memory_order_relaxed) || m_dirty.exchange(true))
        return;
    {
        // Not between the writer's look at the mark and its wait.
        std::lock_guard lock(m_mutex);
    }
    m_wake.notify_all();
}

void KeptState::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || m_dirty.load(); });
        // Changes come in runs (a listing, a program's many calls): one write once they pause. A write
        // copies every listing under the store's lock, which the program's calls wait for.
        const auto latest = std::chrono::steady_clock::now() + m_longest;
        // Each pass clears m_again and sleeps m_delay; a change during the sleep asks for another
        // pass. With a delay of 2 s and a longest of 10 s, steady changes are written after about
        // five passes. With no longest given, the constructor uses the delay, so one pass is
        // enough.
        do {
            m_again = false;
            // The predicate looks at m_stopping only, so a wake-up from changed() does not cut the
            // pause short. Stopping returns without a write; stop() does the last one if asked.
            if (m_stopping || m_wake.wait_for(lock, m_delay, [this] { return m_stopping; }))
                return;
        } while (m_again.load() && std::chrono::steady_clock::now() < latest);
        // Cleared before collecting: a change that comes during the collect or the write sets it
        // again and gets a write of its own. Cleared afterwards, that change would be lost.
        m_dirty = false;
        // Let go because changed() may be called under the very lock that m_collect needs; holding
        // m_mutex here could leave both threads waiting for each other.
        lock.unlock();
        write(m_collect());
        lock.lock();
    }
}

void KeptState::stop(bool writeLast)
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // The thread may be inside m_collect, so the caller must hold no lock that function takes, and
    // m_collect itself must not call stop().
    if (m_thread.joinable())
        m_thread.join();
    // Runs on the caller's thread after the join, so two writes never share the part file.
    // m_collect is empty before the first start() and after remove().
    if (writeLast && m_collect)
        write(m_collect());
    m_dirty = false;
}

void KeptState::remove()
{
    stop();
    // Without this, a later stop(true) would write the removed state back.
    m_collect = nullptr;
    QFile::remove(m_path);
    QFile::remove(m_path + QStringLiteral(".part"));
}

} // namespace fp
