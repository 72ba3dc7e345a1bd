#include "testserver/ServerRoot.h"

#include "platform/core/WindowsNames.h"

#include <QFileInfo>

#include <dirent.h>
#include <sys/stat.h>

namespace {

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
    text.replace(QLatin1String("%5C%5C"), QLatin1String("\\"), Qt::CaseInsensitive);
    // A listing splits each child's name: no pattern to compile per call.
    text.replace(QLatin1Char('/'), QLatin1Char('\\'));
    QStringList parts = text.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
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
    Item root;
    if (m_root.isEmpty()) {
        root.components = components;
        return root;
    }
    root.valid = true;
    root.local = m_root;
    return below(root, components);
}

ServerRoot::Item ServerRoot::below(const Item& folder, const QStringList& parts) const
{
    Item item;
    item.components = folder.components + parts;
    QString local = folder.local;
    for (qsizetype i = folder.components.size(); i < item.components.size(); ++i) {
        QString& part = item.components[i];
        struct stat st;
        if (m_ignoreCase) {
            const QString stored = storedName(local, part, &st);
            if (stored.isEmpty())
                break;  // the rest does not exist yet: plain names below a checked folder
            part = stored;
            local += QLatin1Char('/') + part;
        } else {
            local += QLatin1Char('/') + part;
            if (::lstat(QFile::encodeName(local).constData(), &st) != 0)
                break;
        }
        // Below a checked folder only a link can lead out; resolving every component again cost the
        // server a readlink per component per request.
        if (S_ISLNK(st.st_mode) && !staysInside(local))
            return item;
    }
    item.local = folder.local;
    for (qsizetype i = folder.components.size(); i < item.components.size(); ++i)
        item.local += QLatin1Char('/') + item.components[i];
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
    // A listing resolves each child: the path above it was checked with the parent.
    return below(parent, parts);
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

QString ServerRoot::storedName(const QString& folder, const QString& name, struct stat* found) const
{
    const QString exact = folder + QLatin1Char('/') + name;
    if (::lstat(QFile::encodeName(exact).constData(), found) == 0) {
        // Found by its own spelling: the name as created, unless the folder below ignores case too, where
        // the same file answers to the other spelling and only the folder's listing tells the created one.
        const QString swapped = swappedCase(name);
        struct stat other;
        if (swapped == name || ::lstat(QFile::encodeName(folder + QLatin1Char('/') + swapped).constData(), &other) != 0
            || other.st_dev != found->st_dev || other.st_ino != found->st_ino)
            return name;
    }
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return {};
    const QString key = shareNameKey(name);
    QString stored;
    while (const dirent* entry = ::readdir(dir)) {
        const QString candidate = QFile::decodeName(entry->d_name);
        if (candidate == name) {
            stored = candidate;
            break;
        }
        // Of two that differ only in case (a case-sensitive folder), the one a sorted listing shows first.
        if (candidate.size() == name.size() && shareNameKey(candidate) == key && (stored.isEmpty() || candidate < stored))
            stored = candidate;
    }
    ::closedir(dir);
    if (!stored.isEmpty() && ::lstat(QFile::encodeName(folder + QLatin1Char('/') + stored).constData(), found) != 0)
        return {};
    return stored;
}

bool ServerRoot::staysInside(const QString& local) const
{
    // A dangling symlink has no canonical path: it could create a file anywhere, so it is refused.
    const QString canonical = QFileInfo(local).canonicalFilePath();
    if (canonical.isEmpty())
        return false;
    return canonical == m_root || canonical.startsWith(m_root + QLatin1Char('/'));
}
