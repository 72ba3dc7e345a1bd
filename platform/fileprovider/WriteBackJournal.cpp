/*
 * Stores each pending change as one JSON record, in a shared log or in a file of its own, and
 * reads them all back at the next start. write() picks the place: a key the log already holds and
 * every create go to the log, the rest to files. sync() and remove() ask the log first too, so a
 * key is handled where its record lives. Files that are replaced or removed are usually renamed
 * into a sibling folder and unlinked later by purge(), away from the callers' locks. open() has to
 * come first, as it makes the folders.
 */
#include "platform/fileprovider/WriteBackJournal.h"

#include "platform/core/Log.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fp {
namespace {

const QString suffix = QStringLiteral(".json");

// Flushing a file does not cover its name in the folder: after a create or rename the folder needs
// an fsync of its own, which is what `folder` selects.
bool syncPath(const QString& path, bool folder)
{
    const int fd = ::open(QFile::encodeName(path).constData(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace

// Members are initialised in declaration order, so m_folder is set before the paths built from it.
// For "/x/journal" the spent files go to "/x/journal.spent", outside the folder load() lists, and
// the log to the folder "/x/journal/new".
WriteBackJournal::WriteBackJournal(QString folder)
    : m_folder(std::move(folder)),
      m_spentFolder(m_folder + QStringLiteral(".spent")),
      m_log(m_folder + QStringLiteral("/new"), QStringLiteral("files.log"))
{
}

bool WriteBackJournal::open()
{
    // The mode mkpath() gives depends on the umask, and the folder may exist already with wider
    // rights; the chmod settles both cases.
    for (const QString& folder : {m_folder, m_spentFolder})
        if (!QDir().mkpath(folder) || ::chmod(QFile::encodeName(folder).constData(), 0700) != 0)
            return false;
    // The records read here are dropped: this pass only shows that the log can be used. load()
    // reads them again for the caller.
    std::map<QByteArray, QByteArray> logged;
    if (!m_log.load(&logged))
        return false;
    purge();
    return true;
}

bool WriteBackJournal::spend(const QByteArray& path)
{
    // A rename frees no block: the disk's discard of the freed ones is not waited for under the lock.
    const QByteArray spent =
        QFile::encodeName(m_spentFolder + QLatin1Char('/') + QString::number(m_spentSerial.fetch_add(1)));
    if (::rename(path.constData(), spent.constData()) != 0)
        return false;
    // Only the first file spent since the last purge() calls the purger: three removals in a row
    // ask for one run, which frees all three.
    if (!m_purgeDue.exchange(true) && m_purger)
        m_purger();
    return true;
}

void WriteBackJournal::purge()
{
    // Cleared before the folder is listed: a file spent during the loop sets it again and asks for
    // another run, so one that readdir() misses is not left lying until the next start.
    m_purgeDue.store(false);
    DIR* dir = ::opendir(QFile::encodeName(m_spentFolder).constData());
    if (!dir)
        return;
    const int fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ::unlinkat(fd, entry->d_name, 0);
    ::closedir(dir);
}

QString WriteBackJournal::pathOf(const QString& key) const
{
    return m_folder + QLatin1Char('/') + key + suffix;
}

QByteArray WriteBackJournal::bytesOf(const Record& record)
{
    // Written by hand: every create and close writes one, and building a QJsonObject cost more than the
    // rest of the record's write. parse() reads it as any JSON.
    QByteArray out;
    out.reserve(256 + 2 * record.identifier.size());
    bool first = true;
    // The first key opens the object and later ones add a comma. The identifier is written
    // unconditionally, so the closing brace always has its partner.
    const auto key = [&](const char* name) {
        out += first ? "{\"" : ",\"";
        first = false;
        out += name;
        out += "\":";
    };
    const auto text = [&](const char* name, const QString& value) {
        key(name);
        appendJsonString(out, value);
    };
    // The value is not escaped: callers pass only digits, base64 and fixed words, none of which
    // holds a quote or backslash. Other text has to go through text().
    const auto latin1 = [&](const char* name, const QByteArray& value) {
        key(name);
        out += '"';
        out += value;
        out += '"';
    };
    // Written only when set: a record without the key reads as false.
    const auto flag = [&](const char* name, bool value) {
        if (value) {
            key(name);
            out += "true";
        }
    };
    text("identifier", record.identifier);
    latin1("kind", record.kind == Kind::create ? QByteArrayLiteral("create") : QByteArrayLiteral("modify"));
    // Numbers are written as strings because a JSON number may be read as a double, which is exact
    // only up to 2^53; these counts use 64 bits.
    latin1("changeCount", QByteArray::number(record.changeCount));
    latin1("baseVersion", record.baseVersion.toBase64());
    text("server", record.server);
    text("user", record.user);
    // A missing key means the size is unknown, which differs from a known size of 0, written as
    // "0".
    if (record.baseSize)
        latin1("baseSize", QByteArray::number(*record.baseSize));
    flag("open", record.open);
    flag("takesOver", record.takesOver);
    flag("left", record.left);
    if (!record.marks.isEmpty()) {
        key("marks");
        // Marks of size 5 at 100 and size 0 at 200 become [["5","100"],["0","200"]].
        for (qsizetype i = 0; i < record.marks.size(); ++i) {
            out += i == 0 ? "[[\"" : ",[\"";
            out += QByteArray::number(record.marks.at(i).size);
            out += "\",\"";
            out += QByteArray::number(record.marks.at(i).modified);
            out += "\"]";
        }
        out += ']';
    }
    flag("triesMadeFile", record.triesMadeFile);
    if (!record.keptName.isEmpty())
        text("keptName", record.keptName);
    // A single entry keeps the form of the records written before there could be more.
    if (record.removeAfter.size() == 1) {
        text("removeAfter", record.removeAfter.first());
    } else if (!record.removeAfter.isEmpty()) {
        key("removeAfter");
        for (qsizetype i = 0; i < record.removeAfter.size(); ++i) {
            out += i == 0 ? '[' : ',';
            appendJsonString(out, record.removeAfter.at(i));
        }
        out += ']';
    }
    if (!record.removeVersions.isEmpty()) {
        key("removeVersions");
        char separator = '{';
        for (auto it = record.removeVersions.cbegin(); it != record.removeVersions.cend(); ++it) {
            out += separator;
            separator = ',';
            appendJsonString(out, it.key());
            out += ":\"";
            out += it.value().toBase64();
            out += '"';
        }
        out += '}';
    }
    out += '}';
    return out;
}

bool WriteBackJournal::write(const Record& record, bool durable, bool replacing)
{
    const QByteArray bytes = bytesOf(record);
    const QByteArray logKey = record.key.toUtf8();
    // A new file's records: one write each, no file made (the create's cost) nor freed.
    const bool logged = m_log.holds(logKey);
    // Only a key's first log entry looks for a file. Before load() has listed the folder any key
    // may have one, so an unlink that finds nothing also counts as success.
    if (logged || record.kind == Kind::create) {
        // A file of the key (an earlier version's, or a wrong guess) would come back at the next start.
        if (!logged && mayHaveFile(record.key)
            && (::unlink(QFile::encodeName(pathOf(record.key)).constData()) == 0 || errno == ENOENT))
            forgetFile(record.key);
        if (!m_log.put(logKey, bytes)) {
            // Logging may change errno, and the queue's commit hands it on to the program as the
            // reason, so it is saved and put back.
            const int failure = errno;
            BKH_LOG_ERROR(QStringLiteral("cannot write the journal record of ") + record.identifier);
            errno = failure;
            return false;
        }
        return !durable || m_log.sync();
    }
    const QString path = pathOf(record.key);
    // When nothing is there to write over, or the record does not fit, this fails and the part
    // file below takes over.
    if (replacing && rewrite(QFile::encodeName(path), bytes, durable))
        return true;
    {
        // Counted before it is made: a part file renamed in or left is one too.
        std::lock_guard lock(m_filesMutex);
        m_files.insert(record.key);
    }
    const QByteArray part = QFile::encodeName(path + QStringLiteral(".part"));
    // Truncating clears a part file left by a kill. Its name ends in ".json.part", which load()'s
    // "*.json" filter passes over, so a half-written one is never read as a record.
    const int fd = ::open(part.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int failure = errno;
        BKH_LOG_ERROR(QStringLiteral("cannot write the journal record of ") + record.identifier);
        errno = failure;
        return false;
    }
    // A short write is a failure: with 120 of 300 bytes written the part file is dropped and the
    // old record stays.
    bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size());
    // The bytes must reach the disk before the rename does, or a power loss could leave the
    // record's name on an empty file.
    if (ok && durable)
        ok = ::fdatasync(fd) == 0;
    // close() stands first so that the descriptor is closed even when `ok` is already false.
    ok = ::close(fd) == 0 && ok;
    // The record it replaces is exchanged for it, then spent: freeing it would wait for the disk.
    const QByteArray target = QFile::encodeName(path);
    // An exchange needs both names to exist. With no record there yet it fails, and the plain
    // rename below puts the new one in place. After an exchange the part name holds the old
    // record, which is why that is what gets spent.
    if (ok && replacing && ::renameat2(AT_FDCWD, part.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) == 0) {
        if (!spend(part))
            ::unlink(part.constData());
    } else {
        ok = ok && ::rename(part.constData(), target.constData()) == 0;
    }
    if (!ok) {
        const int failure = errno;
        ::unlink(part.constData());
        BKH_LOG_ERROR(QStringLiteral("cannot write the journal record of ") + record.identifier);
        errno = failure;
        return false;
    }
    // Makes the rename itself durable; the part file's flush covered only its bytes.
    return !durable || syncPath(m_folder, true);
}

bool WriteBackJournal::rewrite(const QByteArray& path, const QByteArray& bytes, bool durable)
{
    // One write of one page at its start is whole or not made when the host is killed: the record is
    // the old one or the new one, padded with spaces (JSON's own) to the old one's length. Saves the
    // part file, the exchange and the old record's freeing on every close of a file written again.
    static const long page = ::sysconf(_SC_PAGESIZE);
    if (bytes.size() > page)
        return false;
    const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // An empty file or one longer than a page is left to the part file, since the single-page
    // guarantee would not cover it.
    bool ok = ::fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size <= page;
    if (ok) {
        // The file is never shortened: a 350-byte record over a 400-byte one gets 50 spaces, so no
        // tail of the old one follows the JSON. A longer record simply extends the file.
        QByteArray whole = bytes;
        if (whole.size() < st.st_size)
            whole.append(QByteArray(qsizetype(st.st_size) - whole.size(), ' '));
        ok = ::pwrite(fd, whole.constData(), size_t(whole.size()), 0) == ssize_t(whole.size());
        if (ok && durable)
            ok = ::fdatasync(fd) == 0;
    }
    ::close(fd);
    // False after a failed write or flush too: write() then replaces the record whole through the
    // part file.
    return ok;
}

bool WriteBackJournal::mayHaveFile(const QString& key)
{
    std::lock_guard lock(m_filesMutex);
    return !m_filesKnown || m_files.contains(key);
}

void WriteBackJournal::forgetFile(const QString& key)
{
    std::lock_guard lock(m_filesMutex);
    m_files.remove(key);
}

bool WriteBackJournal::sync(const QString& key)
{
    if (m_log.holds(key.toUtf8()))
        return m_log.sync();
    // Fails with ENOENT when the record was removed meanwhile; the queue's flushMark() relies on
    // that to tell it from a real failure.
    return syncPath(pathOf(key), false) && syncPath(m_folder, true);
}

void WriteBackJournal::remove(const QString& key)
{
    if (m_log.holds(key.toUtf8()))
        return m_log.drop(key.toUtf8());
    // If neither the move nor the unlink works, the key stays among those that may have a file, so
    // that a later first log entry of it tries again.
    const QByteArray path = QFile::encodeName(pathOf(key));
    // The spent folder may be gone too (ENOENT names either): then it is freed here.
    if (spend(path) || ::unlink(path.constData()) == 0 || errno == ENOENT)
        forgetFile(key);
}

bool WriteBackJournal::parse(const QByteArray& bytes, const QString& key, Record* out)
{
    // Malformed JSON yields an empty object, which the identifier check below turns away.
    const QJsonObject json = QJsonDocument::fromJson(bytes).object();
    Record record;
    record.key = key;
    record.identifier = json.value(QStringLiteral("identifier")).toString();
    const QString kind = json.value(QStringLiteral("kind")).toString();
    // Only these two are required. Any other key that is missing reads as empty, zero, false or
    // unknown, so records without it still load. *out is untouched on failure.
    if (record.identifier.isEmpty() || (kind != QStringLiteral("create") && kind != QStringLiteral("modify")))
        return false;
    record.kind = kind == QStringLiteral("create") ? Kind::create : Kind::modify;
    record.changeCount = json.value(QStringLiteral("changeCount")).toString().toULongLong();
    record.baseVersion = QByteArray::fromBase64(json.value(QStringLiteral("baseVersion")).toString().toLatin1());
    // bytesOf() writes a single removal as a string and several as an array; with neither, the
    // list stays empty.
    if (const QJsonValue removeAfter = json.value(QStringLiteral("removeAfter")); removeAfter.isArray()) {
        for (const QJsonValue& entry : removeAfter.toArray())
            record.removeAfter.append(entry.toString());
    } else if (removeAfter.isString()) {
        record.removeAfter.append(removeAfter.toString());
    }
    const QJsonObject removeVersions = json.value(QStringLiteral("removeVersions")).toObject();
    for (auto it = removeVersions.constBegin(); it != removeVersions.constEnd(); ++it)
        record.removeVersions.insert(it.key(), QByteArray::fromBase64(it.value().toString().toLatin1()));
    record.server = json.value(QStringLiteral("server")).toString();
    record.user = json.value(QStringLiteral("user")).toString();
    if (const QJsonValue size = json.value(QStringLiteral("baseSize")); size.isString())
        record.baseSize = size.toString().toULongLong();
    record.open = json.value(QStringLiteral("open")).toBool();
    record.takesOver = json.value(QStringLiteral("takesOver")).toBool();
    record.left = json.value(QStringLiteral("left")).toBool();
    for (const QJsonValue& mark : json.value(QStringLiteral("marks")).toArray()) {
        const QJsonArray pair = mark.toArray();
        if (pair.size() == 2)
            record.marks.append({pair.at(0).toString().toULongLong(), pair.at(1).toString().toLongLong()});
    }
    record.triesMadeFile = json.value(QStringLiteral("triesMadeFile")).toBool();
    record.keptName = json.value(QStringLiteral("keptName")).toString();
    *out = record;
    return true;
}

QList<WriteBackJournal::Record> WriteBackJournal::load(QStringList* unreadable)
{
    // Keyed so that a file and a log entry of one key meet here; the result comes out in key
    // order.
    QMap<QString, Record> records;
    const auto unreadableRecord = [&](const QString& key, const QString& where) {
        BKH_LOG_ERROR(QStringLiteral("unreadable journal record: ") + where);
        if (unreadable)
            unreadable->append(key);
    };
    // The log's folder and part files are not matched: only plain files ending in the suffix are.
    const QStringList names = QDir(m_folder).entryList({QStringLiteral("*") + suffix}, QDir::Files, QDir::Name);
    {
        // Taken from the names before any file is read, so that one that turns out unreadable
        // still counts as there. From here on mayHaveFile() can answer no.
        std::lock_guard lock(m_filesMutex);
        for (const QString& name : names)
            m_files.insert(name.chopped(suffix.size()));
        m_filesKnown = true;
    }
    for (const QString& name : names) {
        QFile file(m_folder + QLatin1Char('/') + name);
        Record record;
        if (!file.open(QIODevice::ReadOnly) || !parse(file.readAll(), name.chopped(suffix.size()), &record))
            unreadableRecord(name.chopped(suffix.size()), file.fileName());
        else
            records.insert(record.key, record);
    }
    std::map<QByteArray, QByteArray> logged;
    // A log that cannot be read is reported, but the records from files are still returned.
    if (!m_log.load(&logged))
        BKH_LOG_ERROR(QStringLiteral("cannot read ") + m_log.path());
    for (const auto& [key, bytes] : logged) {
        Record record;
        if (!parse(bytes, QString::fromUtf8(key), &record)) {
            unreadableRecord(QString::fromUtf8(key), m_log.path());
            continue;
        }
        // A file of the key too is older: the log takes a key's records from its first on.
        if (records.contains(record.key) && spend(QFile::encodeName(pathOf(record.key))))
            records.remove(record.key);
        // The key is still taken only when its file could not be spent; that file's record then
        // stands, and the list keeps one record per key.
        if (!records.contains(record.key))
            records.insert(record.key, record);
    }
    return records.values();
}

} // namespace fp
