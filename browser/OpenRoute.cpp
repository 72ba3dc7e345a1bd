/*
 * Decides how a file is opened and builds the web addresses for it. chooseOpenRoute picks the
 * route from the item and the current conditions; the address functions then work on plain strings
 * and URLs, and answer nothing when the result does not parse as a usable address.
 */
#include "browser/OpenRoute.h"

#include "common/BKHFileUtils.h"
#include "common/BKHRemoteFS.h"
#include "common/Utilities.h"
#include "platform/core/SettingsStore.h"

OpenRoute chooseOpenRoute(const DLPItem& item, bool doubleClickDefault, bool driveAvailable,
                          const std::optional<QStringList>& viewerTypes)
{
    if (item.blocked)
        return OpenRoute::Nothing;
    // Tested before the download rule, so a co-authoring link wins even for a file that may be
    // downloaded.
    if ((item.provider == QLatin1String("SharePoint") || item.provider == QLatin1String("OneDrive")) && item.coEditUrl)
        return OpenRoute::CoEditLink;
    if (!item.downloadDisabled && item.IsFile)
        return doubleClickDefault && driveAvailable ? OpenRoute::Drive : OpenRoute::LocalEdit;
    // A file gets this far only when its download is disabled; what remains are ways to view it
    // online.
    if (isOfficeDocument(item.Name))
        return OpenRoute::OfficeOnline;
    if (viewerShows(item.fullPath, viewerTypes))
        return OpenRoute::Viewer;
    return OpenRoute::NotViewable;
}

QString viewerExtension(const QString& fullPath)
{
    // Without a slash lastIndexOf gives -1, so the whole path is the name. "a/b.tar.gz" gives
    // "gz".
    const QString name = fullPath.mid(fullPath.lastIndexOf(u'/') + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    // A leading dot names a hidden file, which has no extension.
    if (dot <= 0)
        return QString();
    return name.mid(dot + 1).toLower();
}

bool viewerShows(const QString& fullPath, const std::optional<QStringList>& viewerTypes)
{
    return viewerTypes && viewerTypes->contains(viewerExtension(fullPath), Qt::CaseSensitive);
}

QString viewerId(const QString& path)
{
    // Normalized first, so that compatibility forms of the backslash are plain ones for the steps
    // below. "\dav2\docs\a.txt" ends as "/docs/a.txt". "dav2" has to go before "dav", or its "2"
    // would stay behind.
    QString id = path.normalized(QString::NormalizationForm_KC);
    if (id.startsWith(u'\\'))
        id.remove(0, 1);
    id.replace(u'\\', u'/');
    if (id.startsWith(QLatin1String("dav2")))
        id.remove(0, 4);
    if (id.startsWith(QLatin1String("dav")))
        id.remove(0, 3);
    return id;
}

std::optional<QUrl> viewerAddress(const QUrl& baseUrl, const QString& token, const QString& signatureKey,
                                  const QString& path)
{
    const QString signature = hmacBase64(token, signatureKey, HMACAlgorithm::sha256);
    const QString query = QStringLiteral("/view.aspx?id=") + viewerId(path) + QStringLiteral("&sess=") + token
        + QStringLiteral("&shs=") + signature;
    QString base = baseUrl.toString(QUrl::FullyEncoded);
    // The query part brings its own leading slash.
    while (base.endsWith(u'/'))
        base.chop(1);
    const QUrl url(base + BKHRemoteFS::addingURLQueryEscapes(query), QUrl::StrictMode);
    // QUrl accepts a relative address as valid, hence the separate test for a scheme.
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

std::optional<QUrl> officeOnlineAddress(const QString& wopiLink, const QString& password)
{
    // Joined with "&", so wopiLink must already carry a query. Encoding keeps a "&" or "#" in the
    // password from ending the parameter.
    const QString text = wopiLink + QStringLiteral("&openToken=")
        + QString::fromLatin1(QUrl::toPercentEncoding(password));
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

QString viewerSignatureKey()
{
    const std::optional<QString> key =
        platform::SettingsStore::standard().text(QStringLiteral("viewerSignatureKey"));
    if (key && key->size() == 8) {
        bool ascii = true;
        for (const QChar c : *key)
            ascii = ascii && c.unicode() > 0x20 && c.unicode() < 0x7f;
        if (ascii)
            return *key;
    }
    return QString::fromLatin1(defaultViewerSignatureKey);
}

std::optional<QUrl> coEditWebAddress(const QUrl& coEditUrl)
{
    // Decoded first, because the bars of the marker may arrive as %7C. The marker is 7 characters
    // long: found at 7 in "ms-word:ofe|u|...", it puts the web address at 14.
    const QString text = QUrl::fromPercentEncoding(coEditUrl.toString(QUrl::FullyEncoded).toUtf8());
    const qsizetype marker = text.indexOf(QLatin1String(":ofe|u|"));
    if (marker < 0)
        return std::nullopt;
    const QUrl web(text.mid(marker + 7));
    if (!web.isValid())
        return std::nullopt;
    return web;
}
