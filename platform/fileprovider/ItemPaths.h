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
    if (identifier.size() > from.size() && identifier.startsWith(from) && identifier.at(from.size()) == QLatin1Char('\\'))
        return to + identifier.mid(from.size());
    return std::nullopt;
}

} // namespace fp

namespace fp {

/// A name a Windows share can hold: no trailing dot or space, none of < > : " | ? * or control
/// characters, and not a device name (CON, PRN, AUX, NUL, COM1–9, LPT1–9) before its first dot.
inline bool isWindowsShareName(const QString& name)
{
    if (name.isEmpty() || name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return false;
    for (const QChar c : name)
        if (c.unicode() < 0x20 || QStringLiteral("<>:\"|?*").contains(c))
            return false;
    const QString stem = name.section(QLatin1Char('.'), 0, 0).toUpper();
    if (stem == QLatin1String("CON") || stem == QLatin1String("PRN") || stem == QLatin1String("AUX")
        || stem == QLatin1String("NUL"))
        return false;
    return !(stem.size() == 4 && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))
             && stem.at(3) >= QLatin1Char('1') && stem.at(3) <= QLatin1Char('9'));
}

} // namespace fp
