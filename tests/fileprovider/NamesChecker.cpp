/*
 * Makes random name changes through a mounted folder and applies each one to an in-memory tree as
 * well, so that any disagreement between the two shows up. populate() has to run first, as it
 * gives the server's folder and the tree the same start. change() then draws a kind for each round
 * and hands it to step(), which updates the tree before it makes the system call and reports an
 * errno as text. The mount is compared with the tree only once, after the last round. An empty
 * string means success throughout.
 */
#include "NamesChecker.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString childOf(const QString& folder, const QString& name)
{
    // An empty folder stands for the top, so childOf("", "top.txt") is "top.txt" without a leading
    // slash, which keeps the paths relative as mountPath() needs them.
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

bool atOrBelow(const QString& path, const QString& folder)
{
    // The slash keeps siblings with a common prefix apart: "d1/x" is below "d1", but "d10" is not.
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

} // namespace

NamesChecker::NamesChecker(const QString& mountFolder, const QString& serverFolder, quint32 seed)
    : m_mount(mountFolder)
    , m_server(serverFolder)
    , m_random(seed ^ 0x5eedu)
{
}

bool NamesChecker::populate()
{
    // Three files in each of three folders and one at the top make ten. The folders get no call of
    // their own here; writing the files into them has to create them.
    for (const QString& folder : {QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("c")}) {
        m_model.folders.insert(folder);
        for (int i = 0; i < 3; ++i)
            m_model.files.insert(childOf(folder, QStringLiteral("s%1.txt").arg(i)), bytes());
    }
    m_model.files.insert(QStringLiteral("top.txt"), bytes());
    for (auto it = m_model.files.cbegin(); it != m_model.files.cend(); ++it)
        if (!DriveHarness::writeFile(m_server, it.key(), it.value()))
            return false;
    return true;
}

QString NamesChecker::mountDiffers() const
{
    return mountview::differences(mountview::tree(m_mount), m_model);
}

QString NamesChecker::serverDiffers() const
{
    return mountview::differences(mountview::tree(m_server), m_model);
}

QString NamesChecker::lastChanges() const
{
    // BKH_CHECKER_HISTORY shows more of them.
    const int shown = qEnvironmentVariableIsSet("BKH_CHECKER_HISTORY") ? qEnvironmentVariableIntValue("BKH_CHECKER_HISTORY") : 30;
    // With 50 changes and 30 shown this starts at 20; with fewer than 30 it starts at 0. A
    // variable that is set but is not a number counts as 0 and shows none.
    return m_history.mid(std::max(0, int(m_history.size()) - shown)).join(QLatin1Char(' '));
}

QString NamesChecker::change(int count)
{
    for (int i = 0; i < count; ++i) {
        // Removals weigh more as the folder fills.
        Kind kind = Kind(m_random.bounded(int(kinds)));
        // There are eight kinds, two of which remove, so a removal normally has a chance of 2 in
        // 8. Above 24 files half of the draws are replaced by one, which raises it to 5 in 8.
        if (m_model.files.size() > 24 && m_random.bounded(2) == 0)
            kind = m_random.bounded(2) == 0 ? removeFile : rerenameFolder;
        // Empty also when the step found nothing to work on, so made() and not `count` tells how
        // many changes took place.
        const QString failed = step(kind);
        if (!failed.isEmpty())
            return failed + QStringLiteral(" (the last changes: ") + lastChanges() + QLatin1Char(')');
    }
    const QString differ = mountDiffers();
    return differ.isEmpty() ? differ : QStringLiteral("the mount differs: ") + differ + QStringLiteral(" (the last changes: ") + lastChanges() + QLatin1Char(')');
}

QString NamesChecker::step(Kind kind)
{
    const auto failed = [&](const QString& what, int error) {
        return error == 0 ? QString() : QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(strerror(error)));
    };
    switch (kind) {
    case makeFolder: {
        // The counter is shared by files and folders and only goes up, so a new name such as "d12"
        // or "f13.txt" never meets an existing one.
        const QString folder = childOf(pickFolder(), QStringLiteral("d%1").arg(++m_next));
        m_history.append(QStringLiteral("mkdir:") + folder);
        m_model.folders.insert(folder);
        ++m_made[kind];
        return failed(m_history.last(), mountview::errnoOf(::mkdir(QFile::encodeName(mountPath(folder)).constData(), 0755)));
    }
    case saveNew:
    case saveOver: {
        const QString file = kind == saveOver ? pickFile() : childOf(pickFolder(), QStringLiteral("f%1.txt").arg(++m_next));
        if (file.isEmpty())
            return {};
        const QByteArray data = bytes();
        m_history.append(QStringLiteral("save:") + file);
        m_model.files.insert(file, data);
        ++m_made[kind];
        return failed(m_history.last(), mountview::save(mountPath(file), data));
    }
    case renameFile:
    case renameOver: {
        const QString from = pickFile();
        // Both picks of a rename over another file come from the same list and can be the same
        // file; that round is passed over and not counted.
        QString to = kind == renameOver ? pickFile() : childOf(pickFolder(), QStringLiteral("f%1.txt").arg(++m_next));
        if (from.isEmpty() || to.isEmpty() || from == to)
            return {};
        m_history.append(QStringLiteral("rename:%1>%2").arg(from, to));
        // take() removes the old name and insert() replaces what was at the new one, just as
        // rename() does with an existing target.
        m_model.files.insert(to, m_model.files.take(from));
        ++m_made[kind];
        return failed(m_history.last(), mountview::errnoOf(::rename(QFile::encodeName(mountPath(from)).constData(),
                                                         QFile::encodeName(mountPath(to)).constData())));
    }
    case renameFolder: {
        const QStringList folders(m_model.folders.cbegin(), m_model.folders.cend());
        if (folders.isEmpty())
            return {};
        // Sorted so that one seed picks the same folder in each run, whatever order the container
        // iterates in.
        QStringList sorted = folders;
        sorted.sort();
        const QString from = sorted.at(m_random.bounded(int(sorted.size())));
        // Folders are never moved to another folder: renamed where they are.
        const qsizetype slash = from.lastIndexOf(QLatin1Char('/'));
        // From "a/b" the parent is "a" and the new name "a/d7"; a folder at the top has no slash
        // and becomes "d7".
        const QString to = childOf(slash < 0 ? QString() : from.left(slash), QStringLiteral("d%1").arg(++m_next));
        m_history.append(QStringLiteral("rename:%1>%2").arg(from, to));
        // Everything below the folder changes its path too: renaming "a/b" to "a/d7" turns
        // "a/b/s0.txt" into "a/d7" plus "/s0.txt". A second tree is filled because the first is
        // being iterated.
        mountview::Tree moved;
        for (const QString& folder : std::as_const(m_model.folders))
            moved.folders.insert(atOrBelow(folder, from) ? to + folder.mid(from.size()) : folder);
        for (auto it = m_model.files.cbegin(); it != m_model.files.cend(); ++it)
            moved.files.insert(atOrBelow(it.key(), from) ? to + it.key().mid(from.size()) : it.key(), it.value());
        m_model = moved;
        ++m_made[kind];
        return failed(m_history.last(), mountview::errnoOf(::rename(QFile::encodeName(mountPath(from)).constData(),
                                                         QFile::encodeName(mountPath(to)).constData())));
    }
    case removeFile: {
        const QString file = pickFile();
        if (file.isEmpty())
            return {};
        m_history.append(QStringLiteral("unlink:") + file);
        m_model.files.remove(file);
        ++m_made[kind];
        return failed(m_history.last(), mountview::errnoOf(::unlink(QFile::encodeName(mountPath(file)).constData())));
    }
    case rerenameFolder: {
        const QString folder = pickFolder();
        // The top itself is among the picks and must stay, so an empty name ends the step.
        if (folder.isEmpty())
            return {};
        m_history.append(QStringLiteral("rm-r:") + folder);
        ++m_made[kind];
        // What it holds first, as rm -r does: files, then folders from the deepest.
        for (const QString& file : QStringList(m_model.files.keys()))
            if (atOrBelow(file, folder)) {
                // The loop runs over a copy of the keys, so removing from the map does not disturb
                // it.
                m_model.files.remove(file);
                if (const int error = mountview::errnoOf(::unlink(QFile::encodeName(mountPath(file)).constData())))
                    return failed(QStringLiteral("unlink:") + file, error);
            }
        QStringList below;
        for (const QString& name : std::as_const(m_model.folders))
            if (atOrBelow(name, folder))
                below.append(name);
        // A folder's path is longer than its parent's, so "a/b" goes before "a" and rmdir() finds
        // each folder empty.
        std::sort(below.begin(), below.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
        for (const QString& name : below) {
            m_model.folders.remove(name);
            if (const int error = mountview::errnoOf(::rmdir(QFile::encodeName(mountPath(name)).constData())))
                return failed(QStringLiteral("rmdir:") + name, error);
        }
        return {};
    }
    case kinds:
        break;
    }
    return {};
}

QString NamesChecker::pickFolder()
{
    // The list starts with the top, so it is never empty and bounded() gets at least 1.
    QStringList folders{QString()};
    for (const QString& folder : std::as_const(m_model.folders))
        folders.append(folder);
    std::sort(folders.begin(), folders.end());
    return folders.at(m_random.bounded(int(folders.size())));
}

QString NamesChecker::pickFile()
{
    if (m_model.files.isEmpty())
        return {};
    return m_model.files.keys().at(m_random.bounded(int(m_model.files.size())));
}

QString NamesChecker::mountPath(const QString& relative) const
{
    return m_mount + QLatin1Char('/') + relative;
}

QByteArray NamesChecker::bytes()
{
    // Between 0 and 2999 bytes, so empty files occur too. The loop sets each byte, so none is left
    // uninitialized.
    QByteArray data(m_random.bounded(3000), Qt::Uninitialized);
    for (char& c : data)
        c = char(m_random.bounded(256));
    return data;
}
