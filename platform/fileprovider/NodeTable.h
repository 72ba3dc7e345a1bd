#pragma once

#include "platform/fileprovider/FileProviderExtension.h"

#include <QHash>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

namespace fp {

/// The inodes the kernel knows and the identifiers they stand for.
///
/// Invariants, under its one lock:
/// - a number stands for one identifier at a time: `m_inoByIdentifier` never maps two identifiers to
///   one number, and a number is never given out twice;
/// - a node the kernel holds (lookups > 0) stays until the kernel forgets it; its identifier maps back
///   to it unless the item was deleted or replaced meanwhile;
/// - a node's item is never set back to one taken at an older item epoch than the one it has;
/// - a spelling's number is held by the kernel (its node is there) and stands for its node's identifier only
///   while that identifier has a number of its own;
/// - `m_numbered` holds the identifiers `m_inoByIdentifier` maps, in order: those below a folder are one
///   range of it, found without walking every number (an rm -rf's every rmdir).
/// Calls nothing outside itself: it is the innermost lock but for the content cache's (nothing may be
/// called while holding it, a node's item's methods aside). Guarded by the lock: every member below
/// `m_mutex`.
class NodeTable {
public:
    struct Node {
        ItemIdentifier identifier;
        ItemPtr item;
        quint64 lookups = 0;
        quint64 itemEpoch = 0;   // the item epoch `item` is as new as
        ItemIdentifier spelling;  // set on a name that reaches `identifier` in another case
    };

    static constexpr quint64 rootIno = 1;

    void setRoot(const ItemIdentifier& identifier, const ItemPtr& item);
    /// The identifier's number (a new one when it has none); the node takes `item` unless it has one
    /// as new as `epoch` already.
    quint64 remember(const ItemIdentifier& identifier, const ItemPtr& item, bool countLookup, quint64 epoch);
    /// A number of its own for a name that reaches the identifier only in another case (`spelling`: the
    /// identifier as that name spells it), so that the kernel sends a rename between the two spellings on
    /// (it drops a rename onto the same number unsent). It stands for the identifier as long as the item
    /// keeps that identifier.
    quint64 rememberSpelling(const ItemIdentifier& spelling, const ItemIdentifier& identifier, const ItemPtr& item,
                             quint64 epoch);
    void forget(quint64 ino, quint64 count);
    std::optional<Node> node(quint64 ino) const;
    std::optional<quint64> inoOf(const ItemIdentifier& identifier) const;
    /// Every number the kernel may reach the identifier by: its own, and its other spellings'.
    QList<quint64> numbersOf(const ItemIdentifier& identifier) const;
    /// The identifier the node has now (renames re-key it); none once the item was deleted.
    std::optional<ItemIdentifier> currentIdentifier(quint64 ino) const;
    /// Sets the item of the identifier's node, when it has one as old as `epoch` or older; the number
    /// when its attributes differ from what the node had (the kernel must be told).
    std::optional<quint64> updateItem(const ItemIdentifier& identifier, const ItemPtr& item, quint64 epoch,
                                      const std::function<bool(const Item&, const Item&)>& differ);
    /// The item and everything below it were deleted: their names no longer lead to their nodes. A file
    /// (`folder` false) has nothing below it: only its own name goes, without a walk of the table.
    void unlinkTree(const ItemIdentifier& identifier, bool folder = true);
    /// Numbers move with the item and everything below it to the new path.
    void moveTree(const ItemIdentifier& from, const ItemIdentifier& to, const ItemPtr& item, quint64 epoch);
    /// `from`'s node is `to`'s now, with `item`; the number `to` had before, if any.
    std::optional<quint64> takeOver(const ItemIdentifier& from, const ItemIdentifier& to, const ItemPtr& item,
                                    quint64 epoch);
    /// Lets go of the numbers of forgotten items whose folder `keep` does not name; the nodes left.
    qsizetype trimForgotten(const std::function<bool(const ItemIdentifier& parent)>& keep);
    qsizetype size() const;
    void clear();
    /// What breaks the invariants above, empty when nothing does; with `checking`, every change checks
    /// them and logs what breaks.
    QString check() const;
    void setChecking(bool checking) { m_checking = checking; }

private:
    /// Checks once the change it guards is done, while the lock is still held.
    struct CheckedChange {
        const NodeTable& table;
        const char* where;
        ~CheckedChange() { table.checkLocked(where); }
    };
    QString checkLockedText() const;
    void checkLocked(const char* where) const;
    void numberLocked(const ItemIdentifier& identifier, quint64 ino);
    /// The identifier's number, taken away; 0 when it had none.
    quint64 takeNumberLocked(const ItemIdentifier& identifier);
    /// The identifiers numbered below `folder`, in order.
    QList<ItemIdentifier> numberedBelowLocked(const ItemIdentifier& folder) const;

    bool m_checking = false;
    mutable std::mutex m_mutex;
    std::unordered_map<quint64, Node> m_nodes;
    QHash<ItemIdentifier, quint64> m_inoByIdentifier;
    std::set<ItemIdentifier> m_numbered;
    QHash<ItemIdentifier, quint64> m_inoBySpelling;
    quint64 m_nextIno = 2;
};

} // namespace fp
