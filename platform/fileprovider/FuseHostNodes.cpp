// The inodes the kernel knows, and the identifiers they stand for.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/core/Log.h"

#include <fuse_lowlevel.h>

namespace fp {

quint64 FuseHost::remember(const ItemIdentifier& identifier, const ItemPtr& item, bool countLookup,
                           std::optional<quint64> since)
{
    const quint64 epoch = since.value_or(m_itemEpoch.load());
    std::lock_guard lock(m_nodesMutex);
    quint64 ino = m_inoByIdentifier.value(identifier, 0);
    if (!ino) {
        ino = m_nextIno++;
        m_inoByIdentifier.insert(identifier, ino);
    }
    // An item the kernel let go of comes back with its number.
    const auto [found, added] = m_nodes.try_emplace(ino, Node{identifier, item, 0, epoch});
    Node& node = found->second;
    // A listing read before a write-back settled must not bring back the item from before it.
    if (item && (added || epoch >= node.itemEpoch)) {
        node.item = item;
        node.itemEpoch = epoch;
    }
    if (countLookup)
        ++node.lookups;
    return ino;
}

void FuseHost::forget(quint64 ino, quint64 count)
{
    if (ino == FUSE_ROOT_ID)
        return;
    std::lock_guard lock(m_nodesMutex);
    const auto found = m_nodes.find(ino);
    if (found == m_nodes.end())
        return;
    found->second.lookups -= std::min(found->second.lookups, count);
    // The identifier keeps its number (renames carry it along): programs that track files by
    // inode see the same file when the kernel looks it up again.
    if (found->second.lookups == 0)
        m_nodes.erase(found);
}

std::optional<FuseHost::Node> FuseHost::node(quint64 ino) const
{
    std::lock_guard lock(m_nodesMutex);
    const auto found = m_nodes.find(ino);
    if (found == m_nodes.end())
        return std::nullopt;
    return found->second;
}

std::optional<ItemIdentifier> FuseHost::currentIdentifier(quint64 ino) const
{
    std::lock_guard lock(m_nodesMutex);
    const auto found = m_nodes.find(ino);
    if (found == m_nodes.end() || m_inoByIdentifier.value(found->second.identifier, 0) != ino)
        return std::nullopt;
    return found->second.identifier;
}

std::optional<quint64> FuseHost::inoOf(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_nodesMutex);
    const quint64 ino = m_inoByIdentifier.value(identifier, 0);
    return ino ? std::optional<quint64>(ino) : std::nullopt;
}

} // namespace fp
