#pragma once

#include <QString>
#include <QStringList>

/// The file manager's favourites: the GTK bookmarks file ("$XDG_CONFIG_HOME/gtk-3.0/bookmarks"),
/// one "URI label" line per entry, rewritten atomically.
class SharedFileList
{
public:
    SharedFileList() = delete;

    /// Removes every entry whose shown name (its label, or the last part of its address
    /// without one) equals `name` exactly.
    static void removeFavoriteItems(const QString& name);
    /// Adds an entry for the absolute path under the label `name`.
    static void appendFavoriteItemWithURL(const QString& name, const QString& itemPath);

    static QString bookmarksFilePath();
    /// The entry line for a path: "file:///percent-encoded/path label".
    static QString bookmarkLine(const QString& name, const QString& itemPath);
};

/// The "finderFavourites" setting; true when absent.
bool finderFavouritesEnabled();

/// At each registration of the drive: with the setting on, the drive's folder becomes the
/// favourite "Brackenhold" (one entry, replacing an older one); with it off, nothing changes.
/// Bookmarks hold folders, so the favourite is the drive whichever window opens by default.
void addDriveFavourite(const QString& mountPath);
/// At quit: with the setting on, the favourite goes, as its drive goes with the application.
void removeDriveFavourite();
