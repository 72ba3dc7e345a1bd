/*
 * Maps a file name to a MIME type by its extension alone and derives the type name, description
 * and icon from that type. The icon functions set up the theme first, then fall back step by step
 * to the icon of the widget style.
 */
#include "browser/FileTypes.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStyle>

namespace {

std::optional<QMimeType> mimeTypeFor(const QString& fileName)
{
    const QString suffix = QFileInfo(fileName).suffix();
    if (suffix.isEmpty())
        return std::nullopt;
    // Only the last extension takes part: "a.tar.gz" is looked up as "x.gz", and the file need not
    // exist. Unknown extensions still give a valid type, the generic one.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QStringLiteral("x.") + suffix, QMimeDatabase::MatchExtension);
    if (!type.isValid())
        return std::nullopt;
    return type;
}

QIcon styleIcon(QStyle::StandardPixmap which)
{
    // Styles exist only in a widget application; elsewhere the answer is a null icon.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return {};
    return QApplication::style()->standardIcon(which);
}

} // namespace

std::optional<QString> typeIdentifier(const QString& fileName)
{
    const std::optional<QMimeType> type = mimeTypeFor(fileName);
    if (!type)
        return std::nullopt;
    return type->name();
}

std::optional<QString> typeDescription(const QString& fileName)
{
    const std::optional<QMimeType> type = mimeTypeFor(fileName);
    if (!type || type->comment().isEmpty())
        return std::nullopt;
    QString text = type->comment();
    // The empty check above keeps this index in range.
    text[0] = text[0].toUpper();
    return text;
}

QIcon fileTypeIcon(const QString& fileName)
{
    const std::optional<QMimeType> type = mimeTypeFor(fileName);
    if (!type)
        return {};
    ensureIconTheme();
    QIcon icon = QIcon::fromTheme(type->iconName());
    if (icon.isNull())
        icon = QIcon::fromTheme(type->genericIconName());
    if (icon.isNull())
        icon = styleIcon(QStyle::SP_FileIcon);
    return icon;
}

QIcon folderIcon()
{
    ensureIconTheme();
    QIcon icon = QIcon::fromTheme(QStringLiteral("folder"));
    if (icon.isNull())
        icon = styleIcon(QStyle::SP_DirIcon);
    return icon;
}

void ensureIconTheme()
{
    // The static initialiser runs once per process, so theme names set later are left alone.
    // "hicolor" counts as no theme.
    static const bool done = [] {
        if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == QLatin1String("hicolor"))
            QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
            QIcon::setThemeName(QStringLiteral("Adwaita"));
        return true;
    }();
    Q_UNUSED(done);
}
