#include "testserver/FileRecords.h"

#include "testserver/ServerState.h"

#include <QFile>
#include <QJsonArray>

#include <fcntl.h>
#include <sys/stat.h>

namespace filerecords {

namespace {
// Raw values of the server's attribute enum (its cases in alphabetical order), not Windows flag bits.
constexpr int kArchive = 0;
constexpr int kDirectory = 3;
constexpr int kReadOnly = 11;

QDateTime utcOf(const struct statx_timestamp& time)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000, Qt::UTC);
}

QString extensionOf(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot <= 0 ? QString() : name.mid(dot);
}
}

QString utcText(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

QDateTime parseUtc(const QString& text)
{
    // Qt also reads a blank for the "T"; the server's format does not.
    if (text.size() < 19 || text.at(10) != QLatin1Char('T'))
        return QDateTime();
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::fromString(text, Qt::ISODate);
    if (time.isValid() && time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC);  // the server's times are UTC even without a designator
    return time;
}

QJsonObject itemRecord(ServerState& state, const ServerRoot::Item& item)
{
    // One look: every field below is of the same moment. Times are read as UTC: a local time read
    // the zone's file twice per record.
    struct statx info;
    // Gone since the caller looked (a rename beside this request): told as missing, never as a record
    // with no date.
    if (::statx(AT_FDCWD, QFile::encodeName(item.local).constData(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return missingRecord(item);
    const bool isFolder = S_ISDIR(info.stx_mode);
    const QString name = item.name();
    const QString key = item.key();
    const QDateTime modified = utcOf(info.stx_mtime);

    QDateTime created = state.creationTime(key);
    if (!created.isValid())
        created = (info.stx_mask & STATX_BTIME) ? utcOf(info.stx_btime) : modified;

    QJsonArray locks;
    for (const LockTable::Lock& lock : state.locks.locks(key)) {
        locks.append(QJsonObject{
            {QStringLiteral("value"), lock.owner + QLatin1Char(' ') + state.userOf(lock.session)}});
    }
    const QJsonObject fixtures = state.fixtures.effective(key);

    QJsonObject record{
        {QStringLiteral("Extension"), isFolder ? QString() : extensionOf(name)},
        {QStringLiteral("Name"), name},
        {QStringLiteral("FullPathReal"), item.serverPath()},
        {QStringLiteral("FullName"), item.serverPath()},
        {QStringLiteral("Attributes"), isFolder ? kDirectory : (info.stx_mode & S_IWUSR ? kArchive : kReadOnly)},
        {QStringLiteral("IsFolder"), isFolder},
        {QStringLiteral("XmlLocks"), QJsonArray()},
        {QStringLiteral("OfficeFileOpenedDirectly"), false},
        {QStringLiteral("Exists"), true},
        {QStringLiteral("Length"), isFolder ? qint64(0) : qint64(info.stx_size)},
        {QStringLiteral("IsFile"), !isFolder},
        {QStringLiteral("IsLocked"), !locks.isEmpty()},
        {QStringLiteral("DownloadDisabled"), false},
        {QStringLiteral("PublicSharingDisabled"), false},
        {QStringLiteral("CanCreateUploadSession"), false},
        {QStringLiteral("CreationTimeUtc"), utcText(created)},
        {QStringLiteral("LastWriteTimeUtc"), utcText(modified)},
        {QStringLiteral("Locks"), locks},
    };
    for (auto it = fixtures.begin(); it != fixtures.end(); ++it) {
        // A lock fixture adds to the real locks instead of hiding them.
        if (it.key() == QLatin1String("IsLocked"))
            record.insert(it.key(), it.value().toBool() || !locks.isEmpty());
        else
            record.insert(it.key(), it.value());
    }
    return record;
}

QJsonObject missingRecord(const ServerRoot::Item& item)
{
    return QJsonObject{
        {QStringLiteral("Name"), item.name()},
        {QStringLiteral("FullName"), item.serverPath()},
        {QStringLiteral("Exists"), false},
        {QStringLiteral("IsFile"), false},
        {QStringLiteral("IsFolder"), false},
        {QStringLiteral("Length"), 0},
    };
}

}  // namespace filerecords
