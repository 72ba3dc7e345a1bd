/*
 * Gives the kernel stable inode numbers for the items of the drive and finds the item behind a
 * number again. One table holds the nodes the kernel may refer to, by number; another holds the
 * number of each identifier and outlives the node, so an item forgotten and looked up again keeps
 * its number. A sorted copy of the numbered identifiers finds what lies below a folder, and other
 * spellings of an identifier have nodes and numbers of their own. Lookups add nodes and counts,
 * forget() takes them off, and renames and deletes move or drop numbers while the nodes stay. One
 * mutex guards it all; the methods ending in Locked expect it held.
 */
#include "platform/fileprovider/NodeTable.h"

#include "platform/fileprovider/ItemPaths.h"
#include "platform/core/Log.h"

#include <QSet>

namespace fp {

// The root starts with one lookup, and forget() ignores its number, so its node stays until
// clear(). Its epoch of 0 lets an update of any epoch replace the item.
void NodeTable::setRoot(const ItemIdentifier& identifier, const ItemPtr& item)
{
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "setRoot"};
    m_nodes[rootIno] = Node{identifier, item, 1, 0};
    numberLocked(identifier, rootIno);
}

// The hash and the sorted set must hold the same identifiers, so both change here together. A
// number already under the identifier is overwritten; its node, if any, stays in m_nodes without a
// name of its own.
void NodeTable::numberLocked(const ItemIdentifier& identifier, quint64 ino)
{
    m_inoByIdentifier.insert(identifier, ino);
    m_numbered.insert(identifier);
}

// 0 means the identifier had no number. The node itself is not touched: the kernel may still hold
// it.
quint64 NodeTable::takeNumberLocked(const ItemIdentifier& identifier)
{
    const quint64 ino = m_inoByIdentifier.take(identifier);
    if (ino)
        m_numbered.erase(identifier);
    return ino;
}

QList<ItemIdentifier> NodeTable::numberedBelowLocked(const ItemIdentifier& folder) const
{
    // The separator at the end keeps siblings out: for `x` the prefix is `x\`, which matches `x\a`
    // and `x\a\b` but not `xy`, nor `x` itself. Names sharing a prefix are neighbours in the
    // sorted set, so the walk stops at the first that lacks it. The result is a copy, so callers
    // may renumber while they go through it.
    const QString prefix = folder + QLatin1Char('\\');
    QList<ItemIdentifier> below;
    for (auto it = m_numbered.lower_bound(prefix); it != m_numbered.end() && it->startsWith(prefix); ++it)
        below.append(*it);
    return below;
}

quint64 NodeTable::remember(const ItemIdentifier& identifier, const ItemPtr& item, bool countLookup, quint64 epoch)
{
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "remember"};
    quint64 ino = m_inoByIdentifier.value(identifier, 0);
    if (!ino) {
        ino = m_nextIno++;
        numberLocked(identifier, ino);
    }
    // An item the kernel let go of comes back with its number.
    const auto [found, added] = m_nodes.try_emplace(ino, Node{identifier, item, 0, epoch});
    Node& node = found->second;
    // An answer older than the one shown must not overwrite it: with itemEpoch 7, an item of epoch
    // 5 is ignored and one of epoch 7 is taken. A null item leaves what is there.
    if (item && (added || epoch >= node.itemEpoch)) {
        node.item = item;
        node.itemEpoch = epoch;
    }
    if (countLookup)
        ++node.lookups;
    return ino;
}

// The spelling's number is kept out of m_inoByIdentifier, since an identifier has one number
// there. Each call counts a lookup, which forget() has to take off again.
quint64 NodeTable::rememberSpelling(const ItemIdentifier& spelling, const ItemIdentifier& identifier,
                                    const ItemPtr& item, quint64 epoch)
{
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "rememberSpelling"};
    quint64 ino = m_inoBySpelling.value(spelling, 0);
    const auto known = m_nodes.find(ino);
    if (known == m_nodes.end() || known->second.identifier != identifier) {
        // The spelling reached another item before: that node keeps its number until the kernel forgets it.
        ino = m_nextIno++;
        m_inoBySpelling.insert(spelling, ino);
    }
    const auto [found, added] = m_nodes.try_emplace(ino, Node{identifier, item, 0, epoch, spelling});
    Node& node = found->second;
    if (item && (added || epoch >= node.itemEpoch)) {
        node.item = item;
        node.itemEpoch = epoch;
    }
    ++node.lookups;
    return ino;
}

void NodeTable::forget(quint64 ino, quint64 count)
{
    if (ino == rootIno)
        return;
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "forget"};
    const auto found = m_nodes.find(ino);
    if (found == m_nodes.end())
        return;
    // The count is unsigned: with 2 lookups left and 5 to forget, 2 are taken off and it ends at 0
    // instead of wrapping round.
    found->second.lookups -= std::min(found->second.lookups, count);
    // The identifier keeps its number (renames carry it along): programs that track files by
    // inode see the same file when the kernel looks it up again.
    if (found->second.lookups == 0) {
        // The spelling may have been given to a newer node by rememberSpelling(); its entry goes
        // only when it still names this one. It must go before the node, as a spelling's number
        // always needs a node.
        if (!found->second.spelling.isEmpty() && m_inoBySpelling.value(found->second.spelling) == ino)
            m_inoBySpelling.remove(found->second.spelling);
        m_nodes.erase(found);
    }
}

std::optional<NodeTable::Node> NodeTable::node(quint64 ino) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_nodes.find(ino);
    if (found == m_nodes.end())
        return std::nullopt;
    // A copy, so the caller can use it once the lock is gone; later renames do not show in it.
    return found->second;
}

std::optional<quint64> NodeTable::inoOf(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    // The number may have no node at the moment, when the kernel has forgotten the item.
    const quint64 ino = m_inoByIdentifier.value(identifier, 0);
    return ino ? std::optional<quint64>(ino) : std::nullopt;
}

QList<quint64> NodeTable::numbersOf(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    QList<quint64> numbers;
    if (const quint64 own = m_inoByIdentifier.value(identifier, 0))
        numbers.append(own);
    // Spellings are indexed by their own text, not by the identifier they reach, so all of them
    // are looked through.
    for (const quint64 spelled : std::as_const(m_inoBySpelling))
        if (const auto alias = m_nodes.find(spelled); alias != m_nodes.end() && alias->second.identifier == identifier)
            numbers.append(spelled);
    return numbers;
}

std::optional<ItemIdentifier> NodeTable::currentIdentifier(quint64 ino) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_nodes.find(ino);
    if (found == m_nodes.end())
        return std::nullopt;
    // A deleted node keeps its old name, so the name alone proves nothing. If number 12 was
    // unlinked and a new file there got 15, node 12 finds 15 and has no current identifier. A
    // spelling's node never owns the number, so for it the identifier only has to be numbered.
    const quint64 own = m_inoByIdentifier.value(found->second.identifier, 0);
    if (own != ino && (found->second.spelling.isEmpty() || !own))
        return std::nullopt;
    return found->second.identifier;
}

// Answers the number only when the item shown before was missing or `differ` finds a change.
// `item` must not be null, as it is compared by value, and `differ` runs under the lock.
std::optional<quint64> NodeTable::updateItem(const ItemIdentifier& identifier, const ItemPtr& item, quint64 epoch,
                                             const std::function<bool(const Item&, const Item&)>& differ)
{
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "updateItem"};
    // A number the kernel let go of keeps its identifier but has no node to update.
    const auto known = m_nodes.find(m_inoByIdentifier.value(identifier, 0));
    if (known == m_nodes.end() || epoch < known->second.itemEpoch)
        return std::nullopt;
    const ItemPtr old = known->second.item;
    known->second.item = item;
    known->second.itemEpoch = epoch;
    // The item's other spellings show it as it is now too.
    for (const quint64 spelled : std::as_const(m_inoBySpelling))
        if (const auto alias = m_nodes.find(spelled);
            alias != m_nodes.end() && alias->second.identifier == identifier && epoch >= alias->second.itemEpoch) {
            alias->second.item = item;
            alias->second.itemEpoch = epoch;
        }
    if (!old || differ(*old, *item))
        return known->first;
    return std::nullopt;
}

void NodeTable::unlinkTree(const ItemIdentifier& identifier, bool folder)
{
    // The kernel may hold the deleted node a while: a new file of that name is a new node, and so is
    // anything made again below a deleted folder.
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "unlinkTree"};
    // Only the number goes. The node lives on until its lookups are forgotten, and
    // currentIdentifier() no longer gives a name for it.
    takeNumberLocked(identifier);
    if (folder)
        for (const ItemIdentifier& below : numberedBelowLocked(identifier))
            takeNumberLocked(below);
}

void NodeTable::moveTree(const ItemIdentifier& from, const ItemIdentifier& to, const ItemPtr& item, quint64 epoch)
{
    // Deleted nodes the kernel still holds have no number under their name and keep their old names.
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "moveTree"};
    // Collected before anything moves, because the loop changes the set this is read from.
    QList<ItemIdentifier> moved = numberedBelowLocked(from);
    if (m_inoByIdentifier.contains(from))
        moved.prepend(from);
    for (const ItemIdentifier& key : std::as_const(moved)) {
        const auto renamed = movedIdentifier(key, from, to);
        const quint64 ino = takeNumberLocked(key);
        numberLocked(*renamed, ino);
        const auto found = m_nodes.find(ino);
        // Forgotten by the kernel: the number alone moves, ready for the next lookup under the new
        // name.
        if (found == m_nodes.end())
            continue;
        found->second.identifier = *renamed;
        // `item` describes the moved item itself; what lies below it keeps the items it had.
        if (*renamed == to) {
            found->second.item = item;
            found->second.itemEpoch = epoch;
        }
    }
    // Another spelling the kernel holds open goes on writing the same file.
    for (const quint64 ino : std::as_const(m_inoBySpelling))
        if (const auto found = m_nodes.find(ino); found != m_nodes.end())
            if (const auto renamed = movedIdentifier(found->second.identifier, from, to))
                found->second.identifier = *renamed;
}

// Moves one item, not what is below it, over another. With 12 at `from` and 9 at `to`, `to` ends
// up with 12 and 9 is returned, its node nameless until forgotten. Without a number at `from`,
// `to` is left without one too.
std::optional<quint64> NodeTable::takeOver(const ItemIdentifier& from, const ItemIdentifier& to, const ItemPtr& item,
                                           quint64 epoch)
{
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "takeOver"};
    const quint64 sourceIno = takeNumberLocked(from);
    const quint64 replacedIno = takeNumberLocked(to);
    if (sourceIno) {
        if (const auto moved = m_nodes.find(sourceIno); moved != m_nodes.end()) {
            moved->second.identifier = to;
            moved->second.item = item;
            moved->second.itemEpoch = epoch;
        }
        numberLocked(to, sourceIno);
    }
    for (const quint64 ino : std::as_const(m_inoBySpelling))
        if (const auto found = m_nodes.find(ino); found != m_nodes.end() && found->second.identifier == from)
            found->second.identifier = to;
    return replacedIno ? std::optional<quint64>(replacedIno) : std::nullopt;
}

// `keep` is asked under the lock. The result is the number of nodes still held, not of numbers
// dropped.
qsizetype NodeTable::trimForgotten(const std::function<bool(const ItemIdentifier& parent)>& keep)
{
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "trimForgotten"};
    // An item the kernel forgot keeps its number while its folder is listed, so that it comes back
    // the same; in a folder no longer in use nothing holds it, and it gets a new one if seen again.
    m_inoByIdentifier.removeIf([&](const auto& entry) {
        if (m_nodes.count(entry.value()))
            return false;
        const ItemIdentifier parent = parentOf(entry.key());
        if (parent == rootContainer || keep(parent))
            return false;
        // Only the sorted set is changed by hand: returning true makes removeIf() drop the hash's
        // entry, which must not be changed from inside its own walk.
        m_numbered.erase(entry.key());
        return true;
    });
    // Tables keep the room of their largest size until told otherwise.
    m_inoByIdentifier.squeeze();
    m_nodes.rehash(0);
    return qsizetype(m_nodes.size());
}

qsizetype NodeTable::size() const
{
    std::lock_guard lock(m_mutex);
    return qsizetype(m_nodes.size());
}

void NodeTable::clear()
{
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "clear"};
    // The root goes too, so setRoot() has to follow before it can be found again. m_nextIno is
    // left as it is, so numbers given out before are not used for other items.
    m_nodes.clear();
    m_inoByIdentifier.clear();
    m_numbered.clear();
    m_inoBySpelling.clear();
}

QString NodeTable::checkLockedText() const
{
    // The numbering turned round, to find a number used twice and, below, one shared with a
    // spelling.
    QHash<quint64, ItemIdentifier> numbered;
    for (auto it = m_inoByIdentifier.constBegin(); it != m_inoByIdentifier.constEnd(); ++it) {
        if (it.value() >= m_nextIno)
            return it.key() + QStringLiteral(": number %1 not given out yet").arg(it.value());
        const auto other = numbered.constFind(it.value());
        if (other != numbered.constEnd())
            return QStringLiteral("number %1 stands for both ").arg(it.value()) + *other + QStringLiteral(" and ") + it.key();
        numbered.insert(it.value(), it.key());
    }
    for (auto it = m_inoBySpelling.constBegin(); it != m_inoBySpelling.constEnd(); ++it) {
        if (numbered.contains(it.value()))
            return it.key() + QStringLiteral(": a spelling's number %1 is an identifier's too").arg(it.value());
        const auto node = m_nodes.find(it.value());
        if (node == m_nodes.end())
            return it.key() + QStringLiteral(": a spelling's number %1 that the kernel does not hold").arg(it.value());
    }
    // Equal sizes, together with every sorted identifier being in the hash, mean that both hold
    // the same ones.
    if (m_numbered.size() != size_t(m_inoByIdentifier.size()))
        return QStringLiteral("%1 identifiers in order for %2 numbered").arg(m_numbered.size()).arg(m_inoByIdentifier.size());
    for (const ItemIdentifier& identifier : m_numbered)
        if (!m_inoByIdentifier.contains(identifier))
            return identifier + QStringLiteral(": in order but not numbered");
    // A node without an identifier's number is no error here: deleted items look like that until
    // they are forgotten.
    for (const auto& [ino, node] : m_nodes)
        if (ino >= m_nextIno && ino != rootIno)
            return node.identifier + QStringLiteral(": node %1 not given out yet").arg(ino);
    return {};
}

QString NodeTable::check() const
{
    std::lock_guard lock(m_mutex);
    return checkLockedText();
}

void NodeTable::checkLocked(const char* where) const
{
    // The check walks the whole tables, so it runs only when asked for. A broken rule is logged
    // and the work goes on.
    if (!m_checking)
        return;
    if (const QString broken = checkLockedText(); !broken.isEmpty())
        BKH_LOG_ERROR(QStringLiteral("node table invariant broken after ") + QLatin1String(where) + QStringLiteral(": ")
                      + broken);
}

} // namespace fp
