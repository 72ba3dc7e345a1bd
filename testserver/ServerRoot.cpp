#include "testserver/ServerRoot.h"

#include "platform/core/WindowsNames.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <dirent.h>
#include <sys/stat.h>

namespace {

bool sameInode(const QString& a, const QString& b)
{
    struct stat first, second;
    return ::lstat(QFile::encodeName(a).constData(), &first) == 0 && ::lstat(QFile::encodeName(b).constData(), &second) == 0
           && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

QString swappedCase(const QString& name)
{
    QString swapped = name;
    for (QChar& c : swapped)
        c = c.isUpper() ? c.toLower() : c.toUpper();
    return swapped;
}

} // namespace

QString ServerRoot::Item::serverPath() const
{
    return QLatin1Char('\\') + components.join(QLatin1Char('\\'));
}

ServerRoot::ServerRoot(const QString& root, bool ignoreCase)
    : m_ignoreCase(ignoreCase)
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
    for (QString& part : item.components) {
        if (m_ignoreCase) {
            const QString stored = storedName(local, part);
            if (stored.isEmpty())
                break;
            part = stored;
        }
        local += QLatin1Char('/') + part;
        struct stat st;
        if (::lstat(QFile::encodeName(local).constData(), &st) != 0)
            break;  // the rest does not exist yet: plain names below a checked folder
        if (!staysInside(local)) {
            // Gone since the lstat (renamed beside this request): not there, as a share would say.
            if (!S_ISLNK(st.st_mode) && ::lstat(QFile::encodeName(local).constData(), &st) != 0)
                break;
            return item;
        }
    }
    item.local = m_root;
    for (const QString& part : item.components)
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

bool ServerRoot::isSameEntry(const Item& a, const Item& b) const
{
    if (a.components.size() != b.components.size())
        return false;
    for (qsizetype i = 0; i < a.components.size(); ++i)
        if (m_ignoreCase ? !isSameShareName(a.components[i], b.components[i]) : a.components[i] != b.components[i])
            return false;
    return true;
}

QString ServerRoot::storedName(const QString& folder, const QString& name) const
{
    const QString exact = folder + QLatin1Char('/') + name;
    struct stat st;
    if (::lstat(QFile::encodeName(exact).constData(), &st) == 0) {
        // Found by its own spelling: the name as created, unless the folder below ignores case too, where
        // the same file answers to the other spelling and only the folder's listing tells the created one.
        const QString swapped = swappedCase(name);
        if (swapped == name || !sameInode(exact, folder + QLatin1Char('/') + swapped))
            return name;
    }
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return {};
    const QString key = shareNameKey(name);
    QString found;
    while (const dirent* entry = ::readdir(dir)) {
        const QString candidate = QFile::decodeName(entry->d_name);
        if (candidate == name) {
            found = candidate;
            break;
        }
        // Of two that differ only in case (a case-sensitive folder), the one a sorted listing shows first.
        if (candidate.size() == name.size() && shareNameKey(candidate) == key && (found.isEmpty() || candidate < found))
            found = candidate;
    }
    ::closedir(dir);
    return found;
}

bool ServerRoot::staysInside(const QString& local) const
{
    // A dangling symlink has no canonical path: it could create a file anywhere, so it is refused.
    const QString canonical = QFileInfo(local).canonicalFilePath();
    if (canonical.isEmpty())
        return false;
    return canonical == m_root || canonical.startsWith(m_root + QLatin1Char('/'));
}
