#pragma once

#include "platform/fileprovider/FileProviderTypes.h"

namespace fp {

// A drive item's identifier is its server path below the root, its names joined by "\".

inline ItemIdentifier childIdentifier(const ItemIdentifier& parent, const QString& name)
{
    return parent == rootContainer ? name : parent + QLatin1Char('\\') + name;
}

inline ItemIdentifier parentOf(const ItemIdentifier& identifier)
{
    const int at = identifier.lastIndexOf(QLatin1Char('\\'));
    return at < 0 ? rootContainer : identifier.left(at);
}

inline QString nameOf(const ItemIdentifier& identifier)
{
    return identifier.mid(identifier.lastIndexOf(QLatin1Char('\\')) + 1);
}

/// Where `identifier` is after `from` moved to `to`: itself, or below it; nothing when unaffected.
inline std::optional<ItemIdentifier> movedIdentifier(const ItemIdentifier& identifier, const ItemIdentifier& from,
                                                     const ItemIdentifier& to)
{
    if (identifier == from)
        return to;
    // The separator first: most paths differ there, and cost no comparison of the whole prefix.
    if (identifier.size() > from.size() && identifier.at(from.size()) == QLatin1Char('\\') && identifier.startsWith(from))
        return to + identifier.mid(from.size());
    return std::nullopt;
}

} // namespace fp

