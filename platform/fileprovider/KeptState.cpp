#include "platform/fileprovider/KeptState.h"

#include "platform/core/Log.h"
#include "platform/fileprovider/ItemPaths.h"
#include "platform/fileprovider/ListingStore.h"

#include <QDataStream>
#include <QFile>
#include <QIODevice>

#include <cstdio>

namespace fp {

namespace {

constexpr quint32 magic = 0x424b4b53;
// 2: named by server paths; the mount's paths before. 3: the landed changes it holds follow.
constexpr quint32 format = 3;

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

    /// `item` as `folder` lists it, under `name` when given.
    static std::shared_ptr<KeptItem> in(const Item& item, const ItemIdentifier& folder, const QString& name = {})
    {
        auto kept = std::make_shared<KeptItem>();
        kept->name = name.isEmpty() ? item.filename() : name;
        kept->identifier = childIdentifier(folder, kept->name);
        kept->parent = folder;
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

bool within(const ItemIdentifier& path, const ItemIdentifier& at)
{
    return movedIdentifier(path, at, at).has_value();
}

/// The entries of `folder`'s listing, if it is kept.
QList<ItemPtr>* listingOf(KeptState::State* state, const ItemIdentifier& folder)
{
    for (auto& [listed, items] : state->listings)
        if (listed == folder)
            return &items;
    return nullptr;
}

/// Takes the entry at `identifier` out of its folder's listing.
ItemPtr takeEntry(KeptState::State* state, const ItemIdentifier& identifier)
{
    QList<ItemPtr>* items = listingOf(state, parentOf(identifier));
    if (!items)
        return nullptr;
    for (qsizetype i = 0; i < items->size(); ++i)
        if (items->at(i)->itemIdentifier() == identifier)
            return items->takeAt(i);
    return nullptr;
}

} // namespace

void KeptState::removed(State* state, const ItemIdentifier& identifier)
{
    takeEntry(state, identifier);
    state->listings.removeIf([&](const auto& listing) { return within(listing.first, identifier); });
    state->contents.removeIf([&](const Contents& file) { return within(file.identifier, identifier); });
}

void KeptState::moved(State* state, const ItemIdentifier& from, const ItemIdentifier& to)
{
    // Only what is still at its source: a state that holds the rename has nothing there.
    const ItemPtr entry = takeEntry(state, from);
    const bool below = std::any_of(state->listings.cbegin(), state->listings.cend(),
                                   [&](const auto& listing) { return within(listing.first, from); })
                       || std::any_of(state->contents.cbegin(), state->contents.cend(),
                                      [&](const Contents& file) { return within(file.identifier, from); });
    if (!entry && !below)
        return;
    // What the rename replaced goes.
    removed(state, to);
    if (QList<ItemPtr>* items = listingOf(state, parentOf(to)); items && entry)
        items->append(KeptItem::in(*entry, parentOf(to), nameOf(to)));
    for (auto& [folder, items] : state->listings)
        if (const auto moved = movedIdentifier(folder, from, to)) {
            folder = *moved;
            for (ItemPtr& item : items)
                item = KeptItem::in(*item, folder);
        }
    for (Contents& file : state->contents)
        if (const auto moved = movedIdentifier(file.identifier, from, to))
            file.identifier = *moved;
}

void KeptState::madeFolder(State* state, const ItemIdentifier& identifier, const QDateTime& made)
{
    QList<ItemPtr>* items = listingOf(state, parentOf(identifier));
    if (!items)
        return;
    if (std::none_of(items->cbegin(), items->cend(), [&](const ItemPtr& item) { return item->itemIdentifier() == identifier; })) {
        auto folder = std::make_shared<KeptItem>();
        folder->identifier = identifier;
        folder->parent = parentOf(identifier);
        folder->name = nameOf(identifier);
        folder->type = contentTypeFolder;
        folder->size = 0;
        folder->modified = made;
        folder->granted = ListingStore::localFolderCapabilities;
        items->append(folder);
    }
    // Empty when made: what was saved in it since is journaled as saves.
    if (!listingOf(state, identifier))
        state->listings.append({identifier, {}});
}

void KeptState::dated(State* state, const ItemIdentifier& identifier, const QDateTime& modified)
{
    QList<ItemPtr>* items = listingOf(state, parentOf(identifier));
    if (!items)
        return;
    for (ItemPtr& item : *items)
        if (item->itemIdentifier() == identifier) {
            auto changed = KeptItem::in(*item, parentOf(identifier));
            changed->modified = modified;
            item = changed;
        }
}

void KeptState::saved(State* state, const Item& entry, const Contents& file)
{
    const ItemIdentifier& identifier = file.identifier;
    if (QList<ItemPtr>* items = listingOf(state, parentOf(identifier))) {
        takeEntry(state, identifier);
        items->append(KeptItem::in(entry, parentOf(identifier), nameOf(identifier)));
    }
    state->contents.removeIf([&](const Contents& kept) { return kept.identifier == identifier; });
    state->contents.append(file);
}

KeptState::State KeptState::at(State state, const std::function<ItemIdentifier(const ItemIdentifier&)>& pathOf)
{
    for (auto& [folder, items] : state.listings) {
        const ItemIdentifier moved = pathOf(folder);
        if (moved == folder)
            continue;
        folder = moved;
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
    out << quint32(state.landed.size());
    for (const quint64 serial : state.landed)
        out << serial;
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
    if (readMagic != magic || (readFormat != format && readFormat != 2))
        return std::nullopt;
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
    quint32 landed = 0;
    if (readFormat >= 3)
        in >> landed;
    for (quint32 l = 0; l < landed && in.status() == QDataStream::Ok; ++l) {
        quint64 serial = 0;
        in >> serial;
        state.landed.append(serial);
    }
    // A file cut short (a full disk) is none at all.
    if (in.status() != QDataStream::Ok || !in.atEnd())
        return std::nullopt;
    return state;
}

std::optional<KeptState::State> KeptState::read() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const auto state = decode(file.readAll());
    if (!state)
        BKH_LOG_WARNING(QStringLiteral("what the last run listed cannot be read: ") + m_path);
    return state;
}

bool KeptState::write(const State& state) const
{
    const QString part = m_path + QStringLiteral(".part");
    QFile file(part);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        BKH_LOG_WARNING(QStringLiteral("cannot keep what the drive listed: ") + file.errorString());
        return false;
    }
    // The names of the user's files, as the cached contents beside it: the user's only.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = encode(state);
    const bool whole = file.write(bytes) == bytes.size();
    file.close();
    if (!whole || std::rename(QFile::encodeName(part).constData(), QFile::encodeName(m_path).constData()) != 0) {
        BKH_LOG_WARNING(QStringLiteral("cannot keep what the drive listed: ") + part);
        QFile::remove(part);
        return false;
    }
    return true;
}

void KeptState::writeCollected()
{
    const State state = m_collect();
    if (write(state) && m_written)
        m_written(state);
}

void KeptState::start(std::function<State()> collect, std::function<void(const State&)> written)
{
    stop();
    m_collect = std::move(collect);
    m_written = std::move(written);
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
        do {
            m_again = false;
            if (m_stopping || m_wake.wait_for(lock, m_delay, [this] { return m_stopping; }))
                return;
        } while (m_again.load() && std::chrono::steady_clock::now() < latest);
        m_dirty = false;
        lock.unlock();
        writeCollected();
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
    if (m_thread.joinable())
        m_thread.join();
    if (writeLast && m_collect)
        writeCollected();
    m_dirty = false;
}

void KeptState::remove()
{
    stop();
    m_collect = nullptr;
    m_written = nullptr;
    QFile::remove(m_path);
    QFile::remove(m_path + QStringLiteral(".part"));
}

} // namespace fp
