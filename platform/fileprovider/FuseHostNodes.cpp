// The inodes the kernel knows, and the identifiers they stand for.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/core/Log.h"

#include <fuse_lowlevel.h>

namespace fp {

quint64 FuseHost::remember(const ItemIdentifier& identifier, const ItemPtr& item, bool countLookup)
{
    std::lock_guard lock(m_nodesMutex);
    quint64 ino = m_inoByIdentifier.value(identifier, 0);
    if (!ino) {
        ino = m_nextIno++;
        m_inoByIdentifier.insert(identifier, ino);
        m_nodes[ino] = Node{identifier, item, 0};
    }
    Node& node = m_nodes[ino];
    if (item)
        node.item = item;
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
    if (found->second.lookups == 0) {
        // A deleted node the kernel still held may share its identifier with a newer node.
        if (m_inoByIdentifier.value(found->second.identifier, 0) == ino)
            m_inoByIdentifier.remove(found->second.identifier);
        m_nodes.erase(found);
    }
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
