/*
 * Edits the file manager's bookmarks by reading the whole file into a list of lines, changing that
 * list and writing it back. Nothing is kept between calls, so an append that follows a removal
 * reads what the removal has just written. The two drive functions ask the setting first; the
 * class's own methods act without asking.
 */
#include "shell/SharedFileList.h"

#include "platform/core/Log.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/SystemInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

namespace {

QStringList readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Skipping empty parts drops the piece after the final newline, so writeLines can end each
    // line with one and no blank lines pile up.
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

bool writeLines(const QString& path, const QStringList& lines)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The old bookmarks stay in place until commit succeeds. A failed write makes commit return
    // false, so the result of write is not looked at separately.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray bytes;
    for (const QString& line : lines)
        bytes += line.toUtf8() + '\n';
    file.write(bytes);
    return file.commit();
}

QString shownName(const QString& line)
{
    const qsizetype space = line.indexOf(u' ');
    if (space >= 0)
        return line.mid(space + 1);
    const QUrl url(line);
    return url.isLocalFile() ? QFileInfo(url.toLocalFile()).fileName() : url.fileName();
}

} // namespace

QString SharedFileList::bookmarksFilePath()
{
    return platform::configHomeDirectory() + QStringLiteral("/gtk-3.0/bookmarks");
}

QString SharedFileList::bookmarkLine(const QString& name, const QString& itemPath)
{
    // Encoding turns spaces in the path into %20, so the first plain space in the line is the one
    // before the label.
    return QUrl::fromLocalFile(QDir::cleanPath(itemPath)).toString(QUrl::FullyEncoded) + u' ' + name;
}

void SharedFileList::removeFavoriteItems(const QString& name)
{
    const QString path = bookmarksFilePath();
    const QStringList lines = readLines(path);
    QStringList kept;
    for (const QString& line : lines) {
        if (shownName(line) != name)
            kept.append(line);
    }
    // Equal sizes mean that no entry matched, and the file is left untouched.
    if (kept.size() != lines.size() && !writeLines(path, kept))
        BKH_LOG_ERROR(QStringLiteral("error: unable to write ") + path);
}

void SharedFileList::appendFavoriteItemWithURL(const QString& name, const QString& itemPath)
{
    const QString path = bookmarksFilePath();
    QStringList lines = readLines(path);
    lines.append(bookmarkLine(name, itemPath));
    if (writeLines(path, lines))
        BKH_LOG_INFO(QStringLiteral("favourite added: ") + itemPath);
    else
        BKH_LOG_ERROR(QStringLiteral("error: unable to write ") + path);
}

bool finderFavouritesEnabled()
{
    return platform::SettingsStore::standard().boolean(QStringLiteral("finderFavourites")).value_or(true);
}

void addDriveFavourite(const QString& mountPath)
{
    if (!finderFavouritesEnabled())
        return;
    SharedFileList::removeFavoriteItems(QStringLiteral("Brackenhold"));
    SharedFileList::appendFavoriteItemWithURL(QStringLiteral("Brackenhold"), mountPath);
}

void removeDriveFavourite()
{
    if (finderFavouritesEnabled())
        SharedFileList::removeFavoriteItems(QStringLiteral("Brackenhold"));
}
