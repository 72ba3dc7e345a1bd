#include "platform/core/PathText.h"

namespace platform::pathtext {

namespace {

// Collapses repeated slashes and drops a trailing one, keeping a lone "/".
QString standardized(const QString& path)
{
    QString result;
    result.reserve(path.size());
    for (const QChar c : path) {
        if (c == u'/' && result.endsWith(u'/'))
            continue;
        result.append(c);
    }
    if (result.size() > 1 && result.endsWith(u'/'))
        result.chop(1);
    return result;
}

// The position of the dot that starts the last component's extension, or -1.
qsizetype extensionDot(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    const qsizetype dot = path.lastIndexOf(u'.');
    // A leading dot names a hidden file, and a trailing one starts no extension.
    if (dot <= slash + 1 || dot == path.size() - 1)
        return -1;
    return dot;
}

} // namespace

QString lastPathComponent(const QString& path)
{
    const QString p = standardized(path);
    if (p == u"/")
        return p;
    return p.mid(p.lastIndexOf(u'/') + 1);
}

QString deletingLastPathComponent(const QString& path)
{
    const QString p = standardized(path);
    if (p == u"/")
        return p;
    const qsizetype slash = p.lastIndexOf(u'/');
    if (slash < 0)
        return QString();
    if (slash == 0)
        return QStringLiteral("/");
    return p.left(slash);
}

QString pathExtension(const QString& path)
{
    const QString p = standardized(path);
    const qsizetype dot = extensionDot(p);
    return dot < 0 ? QString() : p.mid(dot + 1);
}

QString deletingPathExtension(const QString& path)
{
    const QString p = standardized(path);
    const qsizetype dot = extensionDot(p);
    return dot < 0 ? p : p.left(dot);
}

QString appendingPathComponent(const QString& path, const QString& component)
{
    if (path.isEmpty())
        return standardized(component);
    if (component.isEmpty())
        return standardized(path);
    return standardized(path + u'/' + component);
}

QString appendingPathExtension(const QString& path, const QString& extension)
{
    const QString p = standardized(path);
    if (p.isEmpty() || p == u"/" || extension.contains(u'/'))
        return p;
    return p + u'.' + extension;
}

} // namespace platform::pathtext
