#include "testserver/ServerRoot.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>

QString ServerRoot::Item::serverPath() const
{
    return QLatin1Char('\\') + components.join(QLatin1Char('\\'));
}

ServerRoot::ServerRoot(const QString& root)
{
    const QFileInfo info(root);
    if (info.isDir())
        m_root = info.canonicalFilePath();
}

bool ServerRoot::split(const QString& serverPath, bool listing, QStringList* components)
{
    QString text = serverPath;
    // Routed requests send each backslash as "%5C%5C", which arrives here still escaped once.
    static const QRegularExpression routedSeparator(QStringLiteral("%5C%5C"),
                                                    QRegularExpression::CaseInsensitiveOption);
    text.replace(routedSeparator, QStringLiteral("\\"));
    QStringList parts = text.split(QRegularExpression(QStringLiteral("[\\\\/]")), Qt::SkipEmptyParts);
    if (listing && !parts.isEmpty() && parts.first().compare(QLatin1String("dav"), Qt::CaseInsensitive) == 0)
        parts.removeFirst();
    for (const QString& part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String("..") || part.contains(QChar(0)))
            return false;
    }
    *components = parts;
    return true;
}

QString ServerRoot::keyOf(const QString& serverPath, bool listing)
{
    QStringList parts;
    return split(serverPath, listing, &parts) ? parts.join(QLatin1Char('/')) : QString();
}

ServerRoot::Item ServerRoot::resolve(const QString& serverPath, bool listing) const
{
    QStringList parts;
    if (!split(serverPath, listing, &parts))
        return {};
    return resolve(parts);
}

ServerRoot::Item ServerRoot::resolve(const QStringList& components) const
{
    Item item;
    item.components = components;
    if (m_root.isEmpty())
        return item;
    QString local = m_root;
    for (const QString& part : components) {
        local += QLatin1Char('/') + part;
        struct stat st;
        if (::lstat(QFile::encodeName(local).constData(), &st) != 0)
            break;  // the rest does not exist yet: plain names below a checked folder
        if (!staysInside(local))
            return item;
    }
    item.local = m_root;
    for (const QString& part : components)
        item.local += QLatin1Char('/') + part;
    item.valid = true;
    return item;
}

ServerRoot::Item ServerRoot::parentOf(const Item& item) const
{
    if (!item.valid || item.components.isEmpty())
        return {};
    return resolve(item.components.mid(0, item.components.size() - 1));
}

ServerRoot::Item ServerRoot::child(const Item& parent, const QString& name) const
{
    if (!parent.valid)
        return {};
    QStringList parts;
    if (!split(name, false, &parts) || parts.size() != 1)
        return {};
    return resolve(parent.components + parts);
}

bool ServerRoot::staysInside(const QString& local) const
{
    // A dangling symlink has no canonical path: it could create a file anywhere, so it is refused.
    const QString canonical = QFileInfo(local).canonicalFilePath();
    if (canonical.isEmpty())
        return false;
    return canonical == m_root || canonical.startsWith(m_root + QLatin1Char('/'));
}
