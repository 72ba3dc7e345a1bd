#pragma once

#include <QIcon>
#include <QString>

#include <optional>

// Kind texts and icons by file name, from the MIME database and the icon theme. Each call asks
// afresh; nothing is cached here.

/// The MIME type name preferred for the name's extension; nothing for a name without one.
/// An extension the database does not know gives the generic "application/octet-stream".
std::optional<QString> typeIdentifier(const QString& fileName);

/// The database's description of that type, first letter upper-cased; nothing without a type.
std::optional<QString> typeDescription(const QString& fileName);

/// The theme icon of that type (its generic icon, then the style's file icon, when the theme
/// lacks it); a null icon without a type.
QIcon fileTypeIcon(const QString& fileName);

/// The theme's folder icon whatever the name.
QIcon folderIcon();

/// Points the icon lookup at an installed theme when the platform names none (a bare X server).
void ensureIconTheme();
