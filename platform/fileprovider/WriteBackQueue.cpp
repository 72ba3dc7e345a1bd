// The write-back queue: saves closed on the mount go to the server in the background, a few at a
// time, from snapshots no handle writes to; failures are retried with back-off; the journal keeps
// every pending save across a kill or a restart.
#include "platform/fileprovider/WriteBackQueue.h"

#include "platform/fileprovider/ItemPaths.h"
#include "platform/fileprovider/LocalCopies.h"
#include "platform/fileprovider/RemovableVersion.h"
#include "platform/core/Log.h"
#include "platform/core/WindowsNames.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fp {

using namespace std::chrono;

namespace {

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

void unlinkFile(const QString& path)
{
    if (!path.isEmpty())
        ::unlink(encoded(path).constData());
}

// A copy's journal key: its file name, cut from the path (on every create and close: no QFileInfo).
QString keyOf(const QString& stagedPath)
{
    return stagedPath.mid(stagedPath.lastIndexOf(QLatin1Char('/')) + 1);
}

const QString workingSuffix = QStringLiteral(".open");
constexpr std::chrono::milliseconds releaseWait{200};

/// Adds the marks `into` lacks, in their order.
void addMarks(QList<WriteBackJournal::Mark>& into, const QList<WriteBackJournal::Mark>& marks)
{
    for (const WriteBackJournal::Mark& mark : marks)
        if (!into.contains(mark))
            into.append(mark);
}

} // namespace

WriteBackQueue::WriteBackQueue(Options options)
    : m_options(std::move(options)), m_journal(m_options.journalFolder), m_senders(m_options.maxWriteBacks)
{
    m_journal.setPurger([this] { m_senders.post([this] { m_journal.purge(); }); });
}

WriteBackQueue::~WriteBackQueue()
{
    stop();
}

QString WriteBackQueue::stagingPath(const ItemIdentifier& identifier) const
{
    return m_options.stagingFolder + QLatin1Char('/')
           + QString::fromLatin1(QCryptographicHash::hash(identifier.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString WriteBackQueue::tryPath(const QString& staged, const WriteBackJournal::Mark& mark)
{
    return staged + QStringLiteral(".try-%1-%2").arg(mark.size).arg(mark.modified);
}

void WriteBackQueue::dropTries(const Staged& staged)
{
    for (const WriteBackJournal::Mark& mark : staged.marks)
        unlinkFile(tryPath(staged.path, mark));
    unlinkFile(basePath(staged.path));
}

void WriteBackQueue::leaveTriesLocked(const ItemIdentifier& identifier, Staged& staged)
{
    // Kept where a new entry of that name looks for its own (both are named after the path); a new
    // file's too: a try cut short may have made it there, zeros a later one would take for a colleague's.
    if (staged.marks.isEmpty() || staged.path != stagingPath(identifier)) {
        dropTries(staged);
        return;
    }
    LeftTries& left = m_leftTries[identifier];
    left.madeFile = left.madeFile || !staged.onServer || staged.triesMadeFile;
    addMarks(left.marks, std::exchange(staged.marks, {}));
}

void WriteBackQueue::abandonTriesLocked(const ItemIdentifier& identifier, Staged& staged)
{
    // A file the server had is removed or renamed there by a change of its own; a new file's name has none.
    const bool abandoned = !staged.onServer && !staged.marks.isEmpty() && staged.path == stagingPath(identifier);
    leaveTriesLocked(identifier, staged);
    if (abandoned)
        leftForGoodLocked(identifier, staged);
}

void WriteBackQueue::leftForGoodLocked(const ItemIdentifier& identifier, const Staged& staged)
{
    LeftTries& left = m_leftTries[identifier];
    left.abandoned = true;
    tellLeftLocked(identifier, true);
    left.told = false;
    // A stopped attempt's request may still make the file there: the removal waits for its end.
    for (const quint64 attempt : openAttemptsLocked(staged))
        if (!left.awaits.contains(attempt))
            left.awaits.append(attempt);
    journalLeftLocked(identifier);
}

QList<quint64> WriteBackQueue::openAttemptsLocked(const Staged& staged) const
{
    QList<quint64> open;
    for (const auto& [attempt, requests] : m_requestsOpen)
        if (requests.serial == staged.serial || staged.triedBefore.contains(attempt))
            open.append(attempt);
    return open;
}

bool WriteBackQueue::requestsOpenAtLocked(const ItemIdentifier& identifier, const Staged& staged) const
{
    // The share takes a name in another case for the same one.
    const auto writes = [](const QList<ItemIdentifier>& names, const ItemIdentifier& name) {
        return std::any_of(names.cbegin(), names.cend(), [&](const ItemIdentifier& open) { return isSameShareName(open, name); });
    };
    return std::any_of(m_requestsOpen.cbegin(), m_requestsOpen.cend(), [&](const auto& open) {
        const QList<ItemIdentifier>& names = open.second.names;
        return writes(names, identifier) || (!staged.keptName.isEmpty() && writes(names, staged.keptName));
    });
}

void WriteBackQueue::tellLeftLocked(const ItemIdentifier& identifier, bool left) const
{
    if (!m_options.onLeft)
        return;
    // A try sets the length first: a new file's is empty or of a try's size until its bytes are in.
    QList<quint64> sizes{0};
    if (left)
        for (const WriteBackJournal::Mark& mark : m_leftTries.value(identifier).marks)
            if (!sizes.contains(mark.size))
                sizes.append(mark.size);
    m_options.onLeft(identifier, left, sizes);
}

void WriteBackQueue::abandonKeptNameLocked(Staged& staged)
{
    const ItemIdentifier name = std::exchange(staged.keptName, {});
    // A file of the mount at that name has a save of its own, which is the user's to make; another save's
    // tries still go there (two records of one file at a replay).
    if (name.isEmpty() || staged.marks.isEmpty() || m_staged.contains(name)
        || std::any_of(m_staged.cbegin(), m_staged.cend(), [&](const Staged& other) { return other.keptName == name; }))
        return;
    // Linked where a removal of left tries looks for their bytes; the entry's own name may keep them too.
    const QString there = stagingPath(name);
    QList<WriteBackJournal::Mark>& left = m_leftTries[name].marks;
    for (const WriteBackJournal::Mark& mark : staged.marks) {
        ::link(encoded(tryPath(staged.path, mark)).constData(), encoded(tryPath(there, mark)).constData());
        if (!left.contains(mark))
            left.append(mark);
    }
    leftForGoodLocked(name, staged);
}

QString WriteBackQueue::leftKey(const ItemIdentifier& identifier) const
{
    return keyOf(stagingPath(identifier)) + QStringLiteral(".left");
}

void WriteBackQueue::journalLeftLocked(const ItemIdentifier& identifier)
{
    const auto left = m_leftTries.constFind(identifier);
    if (left == m_leftTries.constEnd() || !left->abandoned)
        return;
    WriteBackJournal::Record record;
    record.key = leftKey(identifier);
    record.identifier = identifier;
    record.kind = WriteBackJournal::Kind::create;
    record.server = m_owner.first;
    record.user = m_owner.second;
    record.left = true;
    record.marks = left->marks;
    record.triesMadeFile = left->madeFile;
    if (!m_journal.write(record, false))
        BKH_LOG_ERROR(QStringLiteral("what tries of ours left at ") + identifier + QStringLiteral(" is not journaled"));
}

void WriteBackQueue::adoptTriesLocked(const ItemIdentifier& identifier, Staged& staged)
{
    const auto left = m_leftTries.constFind(identifier);
    if (left == m_leftTries.constEnd())
        return;
    addMarks(staged.marks, left->marks);
    staged.triesMadeFile = staged.triesMadeFile || left->madeFile;
    // Their requests still running hold back a removal this entry's own leaving asks for.
    for (const quint64 attempt : left->awaits)
        if (m_requestsOpen.count(attempt) && !staged.triedBefore.contains(attempt))
            staged.triedBefore.append(attempt);
    if (left->abandoned) {
        m_journal.remove(leftKey(identifier));
        tellLeftLocked(identifier, false);
    }
    m_leftTries.erase(left);
}

void WriteBackQueue::forgetLeftTries(const ItemIdentifier& identifier, bool newFilesOnly)
{
    std::lock_guard lock(m_mutex);
    const auto left = m_leftTries.constFind(identifier);
    if (left == m_leftTries.constEnd() || m_staged.contains(identifier) || (newFilesOnly && !left->abandoned))
        return;
    Staged gone;
    gone.path = stagingPath(identifier);
    gone.marks = left->marks;
    dropTries(gone);
    if (left->abandoned) {
        m_journal.remove(leftKey(identifier));
        tellLeftLocked(identifier, false);
    }
    m_leftTries.erase(left);
}

std::optional<QList<WriteBackJournal::Mark>> WriteBackQueue::leftTriesAt(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    const auto left = m_leftTries.constFind(identifier);
    if (left == m_leftTries.constEnd() || m_staged.contains(identifier))
        return std::nullopt;
    return left->marks;
}

std::optional<QList<WriteBackJournal::Mark>> WriteBackQueue::triesAt(const ItemIdentifier& identifier, ItemIdentifier* leftAt) const
{
    std::lock_guard lock(m_mutex);
    *leftAt = identifier;
    if (const auto left = m_leftTries.constFind(identifier); left != m_leftTries.constEnd())
        return left->marks;
    if (const auto staged = m_staged.constFind(identifier); staged != m_staged.constEnd() && !staged->marks.isEmpty())
        return staged->marks;
    // The share takes a name in another case for the same one.
    for (auto left = m_leftTries.constBegin(); left != m_leftTries.constEnd(); ++left)
        if (isSameShareName(left.key(), identifier)) {
            *leftAt = left.key();
            return left->marks;
        }
    return std::nullopt;
}

bool WriteBackQueue::requestsOpenAt(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_requestsOpen.cbegin(), m_requestsOpen.cend(), [&](const auto& open) {
        const QList<ItemIdentifier>& names = open.second.names;
        return std::any_of(names.cbegin(), names.cend(), [&](const ItemIdentifier& name) { return isSameShareName(name, identifier); });
    });
}

QList<ItemIdentifier> WriteBackQueue::leftInAnotherCase(const ItemIdentifier& identifier, QList<ItemIdentifier>* given) const
{
    QList<ItemIdentifier> waiting;
    std::lock_guard lock(m_mutex);
    for (auto left = m_leftTries.constBegin(); left != m_leftTries.constEnd(); ++left)
        if (left->abandoned && left.key() != identifier && isSameShareName(left.key(), identifier))
            (left->told ? *given : waiting).append(left.key());
    return waiting;
}

QList<ItemIdentifier> WriteBackQueue::takeLeftNames()
{
    QList<ItemIdentifier> names;
    std::lock_guard lock(m_mutex);
    for (auto left = m_leftTries.begin(); left != m_leftTries.end(); ++left) {
        if (!left->abandoned || left->told)
            continue;
        // Found by the attempts' numbers, wherever renames have moved the name since.
        const bool waiting = std::any_of(left->awaits.cbegin(), left->awaits.cend(),
                                         [&](quint64 attempt) { return m_requestsOpen.count(attempt) > 0; });
        if (waiting)
            continue;
        left->awaits.clear();
        left->told = true;
        names.append(left.key());
    }
    return names;
}

void WriteBackQueue::requestsOver(quint64 attempt)
{
    std::function<void()> tell;
    {
        std::lock_guard lock(m_mutex);
        m_requestsOpen.erase(attempt);
        // Saves kept back by these requests go once none is left at their names.
        for (auto serial = m_awaitingRequests.begin(); serial != m_awaitingRequests.end();) {
            const auto found = findSerialLocked(*serial);
            if (found != m_staged.end() && requestsOpenAtLocked(found.key(), *found)) {
                ++serial;
                continue;
            }
            serial = m_awaitingRequests.erase(serial);
            if (found != m_staged.end())
                keyLocked(*found);
        }
        if (std::none_of(m_leftTries.cbegin(), m_leftTries.cend(), [](const LeftTries& left) { return !left.awaits.isEmpty(); }))
            return;
        tell = m_requestsEnded;
    }
    if (tell)
        tell();
}

bool WriteBackQueue::openJournal()
{
    return m_journal.open();
}

WriteBackJournal::Record WriteBackQueue::recordOf(const ItemIdentifier& identifier, const Staged& staged, bool open) const
{
    WriteBackJournal::Record record;
    record.key = keyOf(staged.path);
    record.identifier = identifier;
    record.kind = staged.onServer ? WriteBackJournal::Kind::modify : WriteBackJournal::Kind::create;
    record.changeCount = staged.changes->generation.load();
    record.baseVersion = staged.baseVersion;
    record.baseSize = staged.baseSize;
    record.removeAfter = staged.removeAfter;
    record.removeVersions = staged.removeVersions;
    record.server = m_owner.first;
    record.user = m_owner.second;
    record.open = open;
    record.takesOver = staged.takesOver;
    record.marks = staged.marks;
    record.triesMadeFile = staged.triesMadeFile;
    record.keptName = staged.keptName;
    return record;
}

WriteBackQueue::Staged& WriteBackQueue::insertLocked(const ItemIdentifier& identifier, Staged staged)
{
    // Never written over: an entry still there (two records of one name at a replay) keeps its save.
    if (const auto there = m_staged.constFind(identifier); there != m_staged.constEnd() && there->serial != staged.serial) {
        std::vector<std::shared_ptr<Progress>> cancels;
        displaceLocked(identifier, QStringLiteral("another save of the same name took its place"), &cancels);
        for (const std::shared_ptr<Progress>& attempt : cancels)
            m_senders.post([attempt] { attempt->cancel(); });
    }
    const bool added = !m_staged.contains(identifier);
    if (!staged.removeAfter.isEmpty())
        m_anyRemoveAfter = true;
    // Set once, before any handle has the copy; a moved entry keeps its own.
    if (!staged.changes->journalOpen)
        staged.changes->journalOpen = [this, serial = staged.serial] { journalOpen(serial); };
    m_bySerial.insert(staged.serial, identifier);
    Staged& entry = m_staged.emplace(identifier, std::move(staged)).value();
    if (added && m_options.onStaged)
        m_options.onStaged(identifier, true);
    return entry;
}

WriteBackQueue::Staged WriteBackQueue::takeLocked(const ItemIdentifier& identifier)
{
    Staged taken = m_staged.take(identifier);
    m_bySerial.remove(taken.serial);
    if (m_options.onStaged)
        m_options.onStaged(identifier, false);
    return taken;
}

QHash<ItemIdentifier, WriteBackQueue::Staged>::iterator WriteBackQueue::findSerialLocked(quint64 serial)
{
    const auto identifier = m_bySerial.constFind(serial);
    return identifier == m_bySerial.constEnd() ? m_staged.end() : m_staged.find(*identifier);
}

void WriteBackQueue::start(std::function<void(const ItemIdentifier&, const Attempt&)> send,
                           std::function<void(const ItemIdentifier&, const QString&)> tell,
                           std::function<void()> requestsEnded)
{
    {
        std::lock_guard lock(m_mutex);
        m_send = std::move(send);
        m_tell = std::move(tell);
        m_requestsEnded = std::move(requestsEnded);
        m_stopped = false;
    }
    {
        std::lock_guard gate(m_requestsGate->mutex);
        m_requestsGate->queue = this;
    }
    m_timerThread = std::thread([this] { timerLoop(); });
}

void WriteBackQueue::stop()
{
    std::vector<std::shared_ptr<Progress>> attempts;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        for (Staged& staged : m_staged)
            if (staged.attempt)
                attempts.push_back(staged.attempt);
        m_timer.notify_all();
        m_condition.notify_all();
    }
    // Outside the lock: a cancel ends the request at once, and its end comes back here.
    for (const std::shared_ptr<Progress>& attempt : attempts)
        attempt->cancel();
    if (m_timerThread.joinable())
        m_timerThread.join();
    {
        std::unique_lock lock(m_mutex);
        m_condition.wait(lock, [this] { return m_attempts == 0; });
    }
    // Requests still running after this are a dead host's to the next one: it journaled what they leave.
    {
        std::lock_guard gate(m_requestsGate->mutex);
        m_requestsGate->queue = nullptr;
    }
    m_senders.drain();
}

bool WriteBackQueue::isStaged(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    return m_staged.contains(identifier);
}

quint64 WriteBackQueue::writtenThrough(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_staged.constFind(identifier);
    return found == m_staged.constEnd() ? 0 : found->changes->writtenThrough.load();
}

bool WriteBackQueue::hasEntry(const ItemIdentifier& identifier) const
{
    return isStaged(identifier);
}

QByteArray WriteBackQueue::removableVersion(const ItemIdentifier& identifier, const QByteArray& shown,
                                            std::optional<quint64> shownSize) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_staged.constFind(identifier);
    if (found == m_staged.constEnd())
        return RemovableVersion{shown, shownSize, {}}.text();
    RemovableVersion removable;
    if (found->baseVersion != ourUpload) {
        removable.version = found->baseVersion;
        removable.size = found->baseSize;
    }
    // Gone beside a colleague's save: the server's file there is theirs unless it is still the base.
    if (!found->keptName.isEmpty())
        return removable.version.isEmpty() ? QByteArray() : removable.text();
    if (!found->onServer)
        return {};
    // A try of ours may have written there: what it left is known by its mark. One under way may not
    // have its mark yet: the entry goes whatever it holds, and a file made at the name takes the base on.
    removable.marks = found->marks;
    removable.whatever = found->inFlight || !found->triedBefore.isEmpty();
    return removable.text();
}

QString WriteBackQueue::shownPath(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_staged.constFind(identifier);
    if (found == m_staged.constEnd())
        return {};
    return found->workingPath.isEmpty() ? found->path : found->workingPath;
}

int WriteBackQueue::openWriter(const ItemIdentifier& identifier, const QString& initial, const QByteArray& baseVersion,
                               std::optional<quint64> baseSize, bool truncate, int* fd,
                               std::shared_ptr<StagedChanges>* changes, bool originFollows)
{
    // The caller holds the file's lock, so no other writer makes this entry meanwhile; but a folder
    // rename above it moves entries under the folder's lock only. The copy is made without the queue's
    // lock and follows such a move: an opening is moved by moveTree() like an entry, a working copy is
    // found again by its entry's serial.
    QString path;
    QString working;
    QString from = initial;
    quint64 opening = 0;
    quint64 serial = 0;
    {
        std::unique_lock lock(m_mutex);
        // The kernel releases a handle after its close() returned: an open right after a close waits a
        // moment for that release, so that it gets a copy of its own rather than writing into the save
        // the close journaled. (A writer still holding the file shares its copy, as before.)
        m_condition.wait_for(lock, releaseWait, [&] {
            const auto waiting = m_staged.constFind(identifier);
            return waiting == m_staged.constEnd() || !waiting->recorded || !waiting->workingPath.isEmpty()
                   || waiting->writers == 0;
        });
        const auto found = m_staged.constFind(identifier);
        if (found == m_staged.constEnd()) {
            path = stagingPath(identifier);
            opening = ++m_lastOpening;
            m_openings.insert(opening, identifier);
        } else if (found->recorded && found->workingPath.isEmpty() && found->writers == 0) {
            working = found->path + workingSuffix;
            from = found->path;
            serial = found->serial;
        }
    }
    // A closed save waits in the journal: this writer gets a copy of its own until its flush, so that
    // a kill never sends its half-written bytes as that save.
    QString copyTo = path.isEmpty() ? working : path;
    int copyError = 0;
    // An empty copy made here is the writer's handle too, while it stays where it was made (or moved).
    int made = -1;
    const auto closeMade = qScopeGuard([&made] {
        if (made >= 0)
            ::close(made);
    });
    if (!copyTo.isEmpty()) {
        if (truncate || from.isEmpty()) {
            made = ::open(encoded(copyTo).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (made < 0)
                copyError = errno;
        } else {
            copyError = copyLocalFile(from, copyTo);
            // The waiting save's copy keeps its date until this writer changes the bytes.
            if (!copyError && path.isEmpty())
                copyLocalTimes(from, copyTo);
        }
    }
    std::unique_lock lock(m_mutex);
    ItemIdentifier key = identifier;
    if (opening) {
        key = m_openings.take(opening);
        // Its source moved with the folder too: the caller opens it again where it is now.
        if (copyError)
            return key != identifier ? ESTALE : copyError;
        if (key != identifier) {
            // Renamed with its folder while the copy was made: the copy goes where the entry would be.
            const QString moved = stagingPath(key);
            if (m_staged.contains(key) || ::rename(encoded(path).constData(), encoded(moved).constData()) != 0) {
                unlinkFile(path);
                copyTo.clear();
            } else {
                copyTo = moved;
            }
        }
    } else if (copyError) {
        const auto moved = findSerialLocked(serial);
        return serial && moved != m_staged.end() && moved.key() != identifier ? ESTALE : copyError;
    } else if (serial) {
        const auto moved = findSerialLocked(serial);
        if (moved != m_staged.end() && moved.key() != identifier) {
            key = moved.key();
            const QString now = moved->path + workingSuffix;
            if (::rename(encoded(working).constData(), encoded(now).constData()) != 0) {
                const int error = errno;
                unlinkFile(working);
                return error;
            }
            working = now;
            copyTo = now;
        }
    }
    auto found = m_staged.find(key);
    if (found == m_staged.end()) {
        Staged entry;
        entry.serial = m_nextSerial++;
        // Hashed once for a new file's copy made where it is.
        entry.path = key == identifier && !path.isEmpty() ? path : stagingPath(key);
        entry.baseVersion = baseVersion;
        entry.baseSize = baseSize;
        adoptTriesLocked(key, entry);
        insertLocked(key, std::move(entry));
        found = m_staged.find(key);
    } else if (!working.isEmpty()) {
        found->workingPath = working;
        found->closedGeneration = found->changes->generation.load();
    }
    const QString target = found->workingPath.isEmpty() ? found->path : found->workingPath;
    if (made >= 0 && target == copyTo)
        *fd = std::exchange(made, -1);
    else
        *fd = ::open(encoded(target).constData(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
    if (*fd < 0)
        return errno;
    found->writers += 1;
    found->discard = found->sentBeside = false;
    if (truncate)
        found->changes->generation.fetch_add(1);
    if (changes)
        *changes = found->changes;
    // A copy being written that no record names would be lost to a kill: the record says it is open,
    // from its first change (a truncate is one), so that a copy opened and left alone is not set aside.
    if (!found->recorded && !found->openRecorded && !(truncate && originFollows)) {
        if (truncate)
            found->openRecorded = m_journal.write(recordOf(key, *found, true), false, false);
        else
            found->changes->unjournaled.store(true);
    }
    return 0;
}

void WriteBackQueue::journalOpen(quint64 serial)
{
    std::lock_guard lock(m_mutex);
    const auto found = findSerialLocked(serial);
    if (found == m_staged.end() || !found->changes->unjournaled.exchange(false))
        return;
    if (found->recorded || found->openRecorded || found->writers == 0)
        return;
    found->openRecorded = m_journal.write(recordOf(found.key(), *found, true), false);
    if (!found->openRecorded)
        BKH_LOG_ERROR(QStringLiteral("the copy of ") + found.key() + QStringLiteral(" being written is not journaled"));
}

void WriteBackQueue::setOrigin(const ItemIdentifier& identifier, bool onServer, const QByteArray& baseVersion,
                               std::optional<quint64> baseSize)
{
    std::lock_guard lock(m_mutex);
    if (const auto found = m_staged.find(identifier); found != m_staged.end()) {
        // A base size counts only with a base on the server.
        const bool changed = found->onServer != onServer || found->takesOver != onServer || found->baseVersion != baseVersion
                             || (onServer && found->baseSize != baseSize);
        found->onServer = onServer;
        found->takesOver = onServer;
        found->baseVersion = baseVersion;
        found->baseSize = baseSize;
        // The open record says so at once: a kill before the first close removes the entry after all.
        if (found->openRecorded && changed) {
            m_journal.write(recordOf(identifier, *found, true), false);
        } else if (!found->recorded && !found->openRecorded && found->writers > 0) {
            // The new file's first record (openWriter() left it to here); failing, its first write tries again.
            found->openRecorded = m_journal.write(recordOf(identifier, *found, true), false, false);
            if (!found->openRecorded)
                found->changes->unjournaled.store(true);
        }
    }
}

std::optional<ItemIdentifier> WriteBackQueue::identifierOf(const ItemIdentifier& taken,
                                                           const std::shared_ptr<StagedChanges>& changes) const
{
    std::lock_guard lock(m_mutex);
    // Walked only when it moved: a create must not cost a walk of every save.
    if (const auto found = m_staged.constFind(taken); found != m_staged.constEnd() && found->changes == changes)
        return taken;
    for (auto it = m_staged.constBegin(); it != m_staged.constEnd(); ++it)
        if (it->changes == changes)
            return it.key();
    return std::nullopt;
}

void WriteBackQueue::rebase(const ItemIdentifier& identifier, const QByteArray& from, const QByteArray& to)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_staged.find(identifier);
    if (found == m_staged.end() || !found->onServer || from.isEmpty() || found->baseVersion != from)
        return;
    found->baseVersion = to;
    if (found->recorded || found->openRecorded)
        m_journal.write(recordOf(identifier, *found, !found->recorded), false);
}

int WriteBackQueue::commit(const ItemIdentifier& identifier, const std::shared_ptr<StagedChanges>& changes, bool durable)
{
    QString key;
    {
        // Records are written under the lock: one written from an older state never lands last.
        std::lock_guard lock(m_mutex);
        m_lastWrite = steady_clock::now();
        m_lastWriteTicks.store(m_lastWrite.time_since_epoch().count());
        // The writer's own copy, wherever a rename moved it after the caller took the path; another
        // file's at that path is not this writer's to journal.
        auto found = m_staged.find(identifier);
        if (changes && (found == m_staged.end() || found->changes != changes))
            found = std::find_if(m_staged.begin(), m_staged.end(), [&](const Staged& staged) { return staged.changes == changes; });
        if (found == m_staged.end())
            return 0;
        if (found->refused)
            return EFBIG;
        // The copy missed a write: it is not a state the program meant to save.
        if (found->changes->broken.load())
            return ENOSPC;
        found->durable = found->durable || durable;
        // Written through a handle held since its save went up beside a colleague's: not done with after all.
        if (found->discard && found->sentBeside && found->dirty())
            found->discard = found->sentBeside = false;
        if (!found->workingPath.isEmpty()) {
            if (::rename(encoded(found->workingPath).constData(), encoded(found->path).constData()) != 0)
                return errno;
            found->workingPath.clear();
        }
        key = keyOf(found->path);
        if (const int error = journalClosedLocked(found.key(), *found))
            return error;
        checkLocked("commit");
        if (!found->recorded)
            return 0;
    }
    // As on a local disk: the record is on the disk when an fsync returns.
    return durable && !m_journal.sync(key) ? EIO : 0;
}

int WriteBackQueue::journalClosedLocked(const ItemIdentifier& identifier, Staged& staged)
{
    if (!staged.dirty())
        return 0;
    const WriteBackJournal::Record record = recordOf(identifier, staged);
    if (!staged.recorded || staged.journaled != record.changeCount) {
        // The program learns why (no room: ENOSPC, as from a local disk).
        if (!m_journal.write(record, false))
            return errno ? errno : EIO;
        staged.journaled = std::max(staged.journaled, record.changeCount);
        staged.recorded = true;
        staged.openRecorded = false;
    }
    scheduleLocked(staged, false);
    return 0;
}

void WriteBackQueue::scheduleLocked(Staged& staged, bool now)
{
    // The upload waits for the last writer and a quiet moment: a file is sent once, whole.
    if (staged.refused || staged.changes->broken.load() || staged.discard || staged.writers > 0)
        return;
    const auto clock = steady_clock::now();
    if (!staged.quietStarted) {
        staged.quietStarted = true;
        staged.quietSince = clock;
    }
    if (!staged.waitingSince.isValid())
        staged.waitingSince = QDateTime::currentDateTimeUtc();
    auto due = now ? clock : std::min(clock + m_options.quietPeriod, staged.quietSince + m_options.quietLongest);
    // The closes of a copy share a few due times: the timer wakes a few times a second, not once a file.
    if (const auto grid = m_options.writingPause / 2; !now && grid.count() > 0)
        due = steady_clock::time_point(due.time_since_epoch() - due.time_since_epoch() % grid);
    // A failed save keeps its back-off: a new close does not bring its next try forward.
    staged.due = !now && staged.queued && staged.backoff.count() ? std::max(staged.due, due) : due;
    staged.queued = true;
    staged.waitsForQuiet = !now;
    m_condition.notify_all();
    keyLocked(staged);
}

void WriteBackQueue::keyLocked(Staged& staged)
{
    if (!staged.queued || staged.dueKey == staged.due)
        return;
    if (staged.dueKey)
        m_due.erase({*staged.dueKey, staged.serial});
    m_due.insert({staged.due, staged.serial});
    m_awaitingRequests.erase(staged.serial);
    staged.dueKey = staged.due;
    // The timer wakes by then anyway: a copy of thousands of files does not wake it for each.
    if (staged.due < m_timerUntil)
        m_timer.notify_one();
}

std::optional<int> WriteBackQueue::stampClosed(const ItemIdentifier& identifier, const timespec& modified)
{
    std::shared_ptr<StagedChanges> changes;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_staged.constFind(identifier);
        if (found == m_staged.constEnd() || !found->stampable())
            return std::nullopt;
        changes = found->changes;
    }
    // The gate before the lock, as an upload takes them: its snapshot has the date with the generation
    // that counts it, or neither.
    std::shared_lock gate(changes->gate);
    std::lock_guard lock(m_mutex);
    const auto found = m_staged.find(identifier);
    if (found == m_staged.end() || found->changes != changes || !found->stampable())
        return std::nullopt;
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    if (::utimensat(AT_FDCWD, encoded(found->path).constData(), times, 0) != 0)
        return errno;
    changes->generation.fetch_add(1);
    m_lastWrite = steady_clock::now();
    m_lastWriteTicks.store(m_lastWrite.time_since_epoch().count());
    if (const int error = journalClosedLocked(found.key(), *found))
        return error;
    checkLocked("stamp");
    return 0;
}

bool WriteBackQueue::othersWriting(const ItemIdentifier& identifier, const std::shared_ptr<StagedChanges>& changes) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_staged.constFind(identifier);
    if (found == m_staged.constEnd() || found->changes != changes)
        found = std::find_if(m_staged.cbegin(), m_staged.cend(), [&](const Staged& staged) { return staged.changes == changes; });
    return found != m_staged.constEnd() && found->writers > 1;
}

void WriteBackQueue::releaseWriter(const ItemIdentifier& identifier, const std::shared_ptr<StagedChanges>& changes)
{
    std::lock_guard lock(m_mutex);
    // Only the copy this handle opened: a late release must not count off a newer copy's writer. The
    // kernel releases after close() returned: a rename may have moved the copy to another path since.
    m_lastWrite = steady_clock::now();
    m_lastWriteTicks.store(m_lastWrite.time_since_epoch().count());
    auto found = m_staged.find(identifier);
    if (found == m_staged.end() || found->changes != changes)
        found = std::find_if(m_staged.begin(), m_staged.end(), [&](const Staged& staged) { return staged.changes == changes; });
    if (found == m_staged.end())
        return;
    found->writers = std::max(0, found->writers - 1);
    if (found->writers > 0)
        return;
    m_condition.notify_all();
    if (found->changes->broken.exchange(false)) {
        // Left broken: the last closed save, if any, still goes; this copy does not.
        unlinkFile(found->workingPath);
        found->workingPath.clear();
        if (!found->recorded) {
            found->discard = true;
            found->openRecorded = false;
            m_journal.remove(keyOf(found->path));
        }
        if (found->recorded)
            scheduleLocked(*found, false);
        return;
    }
    if (found->dirty() && found->recorded)
        scheduleLocked(*found, false);
    checkLocked("release");
}

bool WriteBackQueue::refuse(const ItemIdentifier& identifier)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_staged.find(identifier);
    if (found == m_staged.end() || found->refused)
        return false;
    found->refused = true;
    found->queued = false;
    found->recorded = false;
    found->openRecorded = false;
    // Never sent: no try goes to its keep-both name again (one in flight lets it go at its end).
    if (!found->inFlight)
        abandonKeptNameLocked(*found);
    m_journal.remove(keyOf(found->path));
    return true;
}

std::optional<WriteBackQueue::Finished> WriteBackQueue::takeFinished(const ItemIdentifier& identifier, bool heldToo)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_staged.find(identifier);
    if (found == m_staged.end() || found->writers > 0 || found->inFlight)
        return std::nullopt;
    const bool drop = found->refused || found->discard;
    if (found->held > 0 && !(heldToo && found->discard))
        return std::nullopt;
    if (!drop && found->dirty())
        return std::nullopt;
    Finished finished{found->path, drop,
                      found->onServer && found->baseVersion != ourUpload ? found->baseVersion : QByteArray(), false,
                      found->changes->writtenThrough.load()};
    unlinkFile(found->workingPath);
    // Our upload the server could not be asked about after it landed is known by its mark only: left
    // for the next entry of that name, which would take it for a colleague's save without it.
    if (!drop && found->baseVersion == ourUpload)
        leaveTriesLocked(identifier, *found);
    // Never sent: what tries of a new file made at its name is nobody's file, as when it is deleted.
    if (found->refused && (!found->onServer || found->madeByTries) && !found->marks.isEmpty()
        && found->path == stagingPath(identifier)) {
        finished.leftTries = true;
        leaveTriesLocked(identifier, *found);
        leftForGoodLocked(identifier, *found);
    }
    dropTries(*found);
    m_journal.remove(keyOf(found->path));
    takeLocked(identifier);
    checkLocked("finish");
    return finished;
}

void WriteBackQueue::stopMovingLocked(quint64 serial)
{
    if (m_moving.erase(serial))
        wakeLocked();
}

void WriteBackQueue::wakeLocked()
{
    m_condition.notify_all();
    if (m_roomWanted)
        m_timer.notify_one();
}

void WriteBackQueue::timerLoop()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopped) {
        std::vector<std::shared_ptr<Progress>> overrun;
        const auto next = dispatchLocked(&overrun);
        if (!overrun.empty()) {
            m_timerUntil = steady_clock::time_point::min();
            lock.unlock();
            for (const std::shared_ptr<Progress>& attempt : overrun)
                attempt->cancel();
            lock.lock();
            continue;
        }
        // Nothing due and nothing in flight: it sleeps until told, with no deadline.
        m_timerUntil = next.value_or(steady_clock::time_point::max());
        if (next)
            m_timer.wait_until(lock, *next);
        else
            m_timer.wait(lock);
        m_timerUntil = steady_clock::time_point::min();
    }
}

std::optional<steady_clock::time_point> WriteBackQueue::dispatchLocked(std::vector<std::shared_ptr<Progress>>* overrun)
{
    const auto now = steady_clock::now();
    while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
        const DueKey key = *m_deadlines.begin();
        m_deadlines.erase(m_deadlines.begin());
        const auto found = findSerialLocked(key.second);
        if (found != m_staged.end() && found->inFlight && found->deadline == key.first && found->attempt) {
            found->overran = true;
            overrun->push_back(found->attempt);
        }
    }
    m_roomWanted = false;
    const bool writing = m_lastWrite + m_options.writingPause > now;
    if (!writing) {
        // The writing paused: what slept at its bound for it is due now.
        for (const DueKey& key : m_parked) {
            const auto found = findSerialLocked(key.second);
            if (found == m_staged.end() || found->dueKey != key.first || found->due > now)
                continue;
            m_due.erase(key);
            m_due.insert({now, key.second});
            found->dueKey = now;
        }
        m_parked.clear();
    }
    while (!m_due.empty() && m_due.begin()->first <= now) {
        const DueKey key = *m_due.begin();
        const auto found = findSerialLocked(key.second);
        if (found == m_staged.end() || found->dueKey != key.first) {
            m_due.erase(m_due.begin());
            continue;
        }
        Staged& staged = *found;
        if (!staged.queued || staged.inFlight || staged.held > 0 || staged.writers > 0) {
            // Put back by the end of what keeps it (endFlight, release, the last writer's release).
            m_due.erase(m_due.begin());
            staged.dueKey.reset();
            continue;
        }
        // While files are being written one after another (a copy of a folder), saves wait for the
        // writing to pause, within the same bound: uploads beside the copy slow every file of it.
        const auto due = staged.waitsForQuiet
            ? std::max(staged.due, std::min(m_lastWrite + m_options.writingPause, staged.quietSince + m_options.quietLongest))
            : staged.due;
        if (due > now) {
            // Waiting for the writing to pause, it sleeps at its bound and the timer wakes once at each
            // end of the pause it would have: it is not put back at every write of a long copy.
            const auto bound = staged.quietSince + m_options.quietLongest;
            const bool parked = writing && due < bound;
            const auto at = parked ? bound : due;
            m_due.erase(m_due.begin());
            m_due.insert({at, staged.serial});
            staged.dueKey = at;
            if (parked) {
                // A file closed again and again while the writing never pauses leaves stale keys here.
                if (m_parked.size() > 2 * size_t(m_staged.size()) + 64)
                    std::erase_if(m_parked, [this](const DueKey& key) {
                        const auto entry = findSerialLocked(key.second);
                        return entry == m_staged.end() || entry->dueKey != key.first;
                    });
                m_parked.push_back({at, staged.serial});
            }
            continue;
        }
        if (requestsOpenAtLocked(found.key(), staged)) {
            // Put back by requestsOver(), with no deadline: a late request there would change this save on the server.
            m_due.erase(m_due.begin());
            staged.dueKey.reset();
            m_awaitingRequests.insert(staged.serial);
            continue;
        }
        if (int(m_moving.size()) >= m_options.maxWriteBacks || m_attempts >= m_options.maxWriteBacks + m_options.maxPausing) {
            // A place frees when an attempt's bytes are all sent or it ends; both wake the timer.
            m_roomWanted = true;
            break;
        }
        m_due.erase(m_due.begin());
        staged.dueKey.reset();
        startLocked(found.key(), staged);
    }
    std::optional<steady_clock::time_point> next;
    if (!m_due.empty() && !m_roomWanted)
        next = m_due.begin()->first;
    if (!m_parked.empty() && (!next || m_lastWrite + m_options.writingPause < *next))
        next = m_lastWrite + m_options.writingPause;
    if (!m_deadlines.empty() && (!next || m_deadlines.begin()->first < *next))
        next = m_deadlines.begin()->first;
    return next;
}

void WriteBackQueue::startLocked(const ItemIdentifier& identifier, Staged& staged)
{
    staged.inFlight = true;
    staged.queued = false;
    staged.quietStarted = false;
    if (!staged.dirty() || staged.refused || staged.discard) {
        staged.inFlight = false;
        wakeLocked();
        return;
    }
    m_moving.insert(staged.serial);
    m_attempts += 1;
    staged.overran = false;
    staged.deadline = steady_clock::now() + m_options.attemptLongest;
    m_deadlines.insert({staged.deadline, staged.serial});
    Attempt attempt{staged.serial,   staged.changes,     staged.path,        staged.onServer,
                    staged.baseVersion, staged.baseSize, staged.removeAfter, staged.removeVersions,
                    staged.marks,    staged.triesMadeFile, staged.keptName, {}};
    // Let go by the attempt's last step, on whichever thread that runs.
    attempt.running = std::shared_ptr<void>(nullptr, [this, serial = staged.serial](void*) { attemptOver(serial); });
    const quint64 number = m_nextAttempt++;
    OpenRequests requests{staged.serial, {identifier}};
    if (!staged.keptName.isEmpty())
        requests.names.append(staged.keptName);
    m_requestsOpen.emplace(number, std::move(requests));
    // Let go by the upload's last request, on any thread and under any lock: its end is told from a sender.
    attempt.requests = std::shared_ptr<void>(nullptr, [gate = m_requestsGate, number](void*) {
        std::lock_guard lock(gate->mutex);
        if (gate->queue)
            gate->queue->m_senders.post([queue = gate->queue, number] { queue->requestsOver(number); });
    });
    m_senders.post([this, identifier, attempt = std::move(attempt)] { m_send(identifier, attempt); });
}

void WriteBackQueue::attemptOver(quint64 serial)
{
    std::lock_guard lock(m_mutex);
    m_attempts -= 1;
    // Whatever became of its entry (deleted, renamed over), the attempt no longer takes a place.
    m_moving.erase(serial);
    wakeLocked();
}

std::optional<quint64> WriteBackQueue::sentGeneration(quint64 serial) const
{
    std::lock_guard lock(m_mutex);
    const auto identifier = m_bySerial.constFind(serial);
    const auto found = identifier == m_bySerial.constEnd() ? m_staged.constEnd() : m_staged.constFind(*identifier);
    if (found == m_staged.constEnd())
        return std::nullopt;
    return found->workingPath.isEmpty() ? found->changes->generation.load() : found->closedGeneration;
}

void WriteBackQueue::later(std::function<void()> job)
{
    m_senders.post(std::move(job));
}

void WriteBackQueue::bytesSent(quint64 serial)
{
    std::lock_guard lock(m_mutex);
    stopMovingLocked(serial);
}

bool WriteBackQueue::overran(quint64 serial) const
{
    std::lock_guard lock(m_mutex);
    const auto identifier = m_bySerial.constFind(serial);
    return identifier != m_bySerial.constEnd() && m_staged.value(*identifier).overran;
}

void WriteBackQueue::setProgress(quint64 serial, const std::shared_ptr<Progress>& progress)
{
    std::shared_ptr<Progress> before;
    bool cancel = false;
    {
        std::lock_guard lock(m_mutex);
        const auto found = findSerialLocked(serial);
        if (found != m_staged.end())
            before = std::exchange(found->attempt, progress);
        cancel = m_stopped || (found != m_staged.end() && (found->overran || found->cancelAsked));
    }
    // Outside the lock: the progress calls back into the queue.
    if (before && before != progress)
        before->setOnCompleted(nullptr);
    if (!progress)
        return;
    const auto sent = [](qint64 completed, qint64 total) { return total > 1 && completed >= total - 1; };
    // All bytes sent short of the end: the attempt only waits for the server's close, and its place
    // goes to the next save at once.
    progress->setOnCompleted([this, serial, sent](qint64 completed, qint64 total) {
        if (sent(completed, total))
            bytesSent(serial);
    });
    if (sent(progress->completedUnitCount(), progress->totalUnitCount()))
        bytesSent(serial);
    if (cancel)
        progress->cancel();
}

bool WriteBackQueue::markAttempt(quint64 serial, const WriteBackJournal::Mark& mark, QString* flushKey)
{
    flushKey->clear();
    std::lock_guard lock(m_mutex);
    const auto found = findSerialLocked(serial);
    if (found == m_staged.end())
        return false;
    if (found->marks.contains(mark))
        return true;
    found->marks.append(mark);
    if (!found->recorded)
        return true;
    // The closed state the journal names, with the mark: after a kill this upload's traces are ours.
    WriteBackJournal::Record record = recordOf(found.key(), *found);
    record.changeCount = found->journaled;
    if (!m_journal.write(record, false))
        return false;
    // A power loss without the mark leaves an upload's traces unknown: the save goes up beside them,
    // nothing is lost; a kill keeps what was written.
    if (found->durable)
        *flushKey = record.key;
    return true;
}

bool WriteBackQueue::claimKeptName(quint64 serial, const ItemIdentifier& name, QString* flushKey)
{
    flushKey->clear();
    std::lock_guard lock(m_mutex);
    const auto found = findSerialLocked(serial);
    if (found == m_staged.end())
        return false;
    if (found->keptName == name)
        return true;
    const ItemIdentifier before = std::exchange(found->keptName, name);
    // The attempt's requests go there from now on (its own is the latest of the entry's).
    for (auto open = m_requestsOpen.rbegin(); open != m_requestsOpen.rend(); ++open)
        if (open->second.serial == serial) {
            if (!name.isEmpty() && !open->second.names.contains(name))
                open->second.names.append(name);
            break;
        }
    if (!found->recorded)
        return true;
    WriteBackJournal::Record record = recordOf(found.key(), *found);
    record.changeCount = found->journaled;
    if (!m_journal.write(record, false)) {
        found->keptName = before;
        return false;
    }
    if (found->durable)
        *flushKey = record.key;
    return true;
}

bool WriteBackQueue::flushMark(const QString& key)
{
    // Outside the lock, as a commit's record is: every other save and the mount's calls would wait for
    // the disk. A record written over it meanwhile keeps the mark; one removed meanwhile has nothing
    // left to guard.
    return key.isEmpty() || m_journal.sync(key) || errno == ENOENT;
}

bool WriteBackQueue::stillRemoves(quint64 serial, const ItemIdentifier& gone) const
{
    std::lock_guard lock(m_mutex);
    for (const Staged& staged : m_staged)
        if (staged.serial == serial)
            return staged.removeAfter.contains(gone);
    return false;
}

QString WriteBackQueue::parkedFolder() const
{
    return m_options.stagingFolder + QStringLiteral("/unsent");
}

void WriteBackQueue::giveUpLocked(const ItemIdentifier& identifier, Staged& staged, const QString& why)
{
    // Parked beside the staged copies (a rename on one disk); the move to the unsent folder, which may
    // be a copy to another disk, runs outside the lock (tellMoved()). A kill in between leaves it
    // parked, and the next start moves it (replay()).
    if (!parkLocked(identifier, staged.path, why)) {
        BKH_LOG_ERROR(QStringLiteral("cannot move the save of ") + identifier + QStringLiteral(" to ") + unsentFolder()
                      + QStringLiteral("; it stays in the journal"));
        staged.queued = true;
        staged.due = steady_clock::now() + m_options.retryLongest;
        staged.waitsForQuiet = false;
        return;
    }
    BKH_LOG_ERROR(QStringLiteral("gave up the save of ") + identifier + QStringLiteral(" (") + why + QStringLiteral(")"));
    abandonKeptNameLocked(staged);
    m_journal.remove(keyOf(staged.path));
    dropTries(staged);
    staged.marks.clear();
    staged.recorded = false;
    staged.openRecorded = false;
    staged.queued = false;
    staged.sent = staged.changes->generation.load();
    staged.discard = true;
}

bool WriteBackQueue::parkLocked(const ItemIdentifier& identifier, const QString& copy, const QString& why)
{
    QByteArray folder = QFile::encodeName(parkedFolder() + QStringLiteral("/XXXXXX"));
    QDir().mkpath(parkedFolder());
    const bool madeFolder = ::mkdtemp(folder.data()) != nullptr;
    const QString kept = QFile::decodeName(folder) + QLatin1Char('/') + nameOf(identifier);
    if (!madeFolder || ::rename(encoded(copy).constData(), encoded(kept).constData()) != 0) {
        if (madeFolder)
            ::rmdir(folder.constData());
        return false;
    }
    BKH_LOG_WARNING(QStringLiteral("the save of ") + identifier + QStringLiteral(" is parked in ") + kept);
    m_toSetAside.append({identifier, kept, why});
    return true;
}

void WriteBackQueue::displaceLocked(const ItemIdentifier& identifier, const QString& why,
                                    std::vector<std::shared_ptr<Progress>>* cancels)
{
    Staged displaced = takeLocked(identifier);
    // A program's rename over a file replaces its save (moveOnto()); here the mount no longer showed
    // the entry's file, and what it had not sent yet is the user's all the same.
    const bool unsent = (displaced.dirty() && !displaced.refused && !displaced.discard) || displaced.writers > 0;
    BKH_LOG_WARNING(QStringLiteral("the entry of ") + identifier + QStringLiteral(" leaves its path to another (") + why
                    + (unsent ? QStringLiteral("); its save goes to the unsent files") : QStringLiteral("); nothing unsent")));
    if (displaced.attempt)
        cancels->push_back(displaced.attempt);
    if (unsent && !parkLocked(identifier, displaced.path, why))
        BKH_LOG_ERROR(QStringLiteral("cannot move the save of ") + identifier + QStringLiteral(" to ") + unsentFolder());
    if (!displaced.workingPath.isEmpty() && !(unsent && parkLocked(identifier, displaced.workingPath, why)))
        unlinkFile(displaced.workingPath);
    if (!unsent)
        unlinkFile(displaced.path);
    abandonKeptNameLocked(displaced);
    dropTries(displaced);
    m_journal.remove(keyOf(displaced.path));
    wakeLocked();
}

void WriteBackQueue::tellMoved()
{
    QList<std::pair<ItemIdentifier, QString>> told;
    QList<Parked> parked;
    std::function<void(const ItemIdentifier&, const QString&)> tell;
    {
        std::lock_guard lock(m_mutex);
        told.swap(m_toTell);
        parked.swap(m_toSetAside);
        tell = m_tell;
    }
    for (const Parked& save : parked) {
        QString kept = keepUnsent(save.path, nameOf(save.identifier));
        if (kept.isEmpty()) {
            BKH_LOG_ERROR(QStringLiteral("cannot move ") + save.path + QStringLiteral(" to ") + unsentFolder()
                          + QStringLiteral("; it stays parked until the next start"));
            kept = save.path;
        } else {
            ::rmdir(encoded(QFileInfo(save.path).path()).constData());
        }
        told.append({save.identifier, QStringLiteral("could not be saved on the server (") + save.why
                                          + QStringLiteral("); it was moved to ") + kept});
    }
    if (tell)
        for (const auto& [identifier, why] : told)
            tell(identifier, why);
}

std::optional<ItemIdentifier> WriteBackQueue::finish(quint64 serial, quint64 generation, Outcome outcome,
                                                     const QString& why, const QByteArray& freshVersion,
                                                     std::optional<quint64> freshSize)
{
    std::optional<ItemIdentifier> now;
    bool letGoKeptName = false;
    {
        std::lock_guard lock(m_mutex);
        const auto found = findSerialLocked(serial);
        if (found == m_staged.end()) {
            wakeLocked();
            return std::nullopt;
        }
        now = found.key();
        Staged& staged = *found;
        staged.attempt.reset();
        staged.cancelAsked = false;
        stopMovingLocked(serial);
        m_deadlines.erase({staged.deadline, staged.serial});
        if ((outcome == Outcome::failed || outcome == Outcome::cancelled) && !freshVersion.isEmpty() && !staged.onServer) {
            // A failed or stopped try of a new file may have made it on the server: the next one writes
            // over what it left there (read just after the try), never over a colleague's save since.
            staged.onServer = true;
            staged.madeByTries = true;
            staged.triesMadeFile = true;
            staged.baseVersion = freshVersion;
            staged.baseSize = freshSize;
        }
        // Still in flight until endFlight(): a try started in between would be taken for ended by it,
        // and another could start beside that one.
        switch (outcome) {
        case Outcome::cancelled:
            BKH_LOG_INFO(QStringLiteral("write-back of ") + found.key() + QStringLiteral(" stopped; queued again"));
            staged.queued = true;
            staged.due = steady_clock::now();
            staged.waitsForQuiet = false;
            break;
        case Outcome::waitingForRoom:
            // Tried again later, never given up for it: the room may come back. Told once.
            backOffLocked(staged);
            if (!staged.toldNoRoom) {
                staged.toldNoRoom = true;
                m_toTell.append({found.key(), QStringLiteral("waits for room on the local disk to be sent")});
            }
            break;
        case Outcome::gaveUp:
            giveUpLocked(found.key(), staged, why);
            break;
        case Outcome::unreachable:
            // Nothing was judged: never counted towards a give-up, and only the server's answer or the
            // back-off brings the next try.
            staged.unreachable = true;
            m_anyUnreachable = true;
            backOffLocked(staged);
            BKH_LOG_WARNING(QStringLiteral("write-back of ") + found.key() + QStringLiteral(" could not reach the server (")
                            + why + QStringLiteral("); next try in %1 s or when it answers")
                                        .arg(duration_cast<seconds>(staged.backoff).count()));
            break;
        case Outcome::failed:
            staged.unreachable = false;
            serverAnswersLocked();
            staged.sameFailures = why == staged.lastFailure ? staged.sameFailures + 1 : 1;
            staged.lastFailure = why;
            if (staged.sameFailures >= m_options.giveUpAfter) {
                giveUpLocked(found.key(), staged, why);
                break;
            }
            backOffLocked(staged);
            BKH_LOG_ERROR(QStringLiteral("write-back of ") + found.key() + QStringLiteral(" failed (") + why
                          + QStringLiteral("); next try in %1 s").arg(duration_cast<seconds>(staged.backoff).count()));
            break;
        case Outcome::sent:
        case Outcome::keptBoth:
            staged.unreachable = false;
            serverAnswersLocked();
            staged.backoff = {};
            staged.sameFailures = 0;
            staged.lastFailure.clear();
            staged.removeAfter.clear();
            staged.removeVersions.clear();
            staged.sent = std::max(staged.sent, generation);
            if (!staged.dirty())
                staged.waitingSince = {};
            // The copy beside is whole now, the user's like any file: what is written since goes up as
            // a copy of its own.
            letGoKeptName = !std::exchange(staged.keptName, {}).isEmpty();
            if (outcome == Outcome::keptBoth) {
                // The server's newer copy stays what the mount shows; the save lives on beside it. What was
                // written since that save was taken goes up beside it too (its base is still not the
                // server's file), never dropped with the copy.
                BKH_LOG_INFO(QStringLiteral("write-back of ") + found.key()
                             + QStringLiteral(" went up as a second copy: the server's file changed since it was opened"));
                staged.discard = !staged.dirty();
                staged.sentBeside = staged.discard;
            } else {
                staged.onServer = true;
                staged.takesOver = false;
                staged.madeByTries = false;
                staged.triesMadeFile = false;
                // Our own upload's result is the next save's base; its marks are done with. When it could not
                // be read back (the server went), the server's file is known by the upload's mark, kept.
                if (!freshVersion.isEmpty()) {
                    staged.baseVersion = freshVersion;
                    staged.baseSize = freshSize;
                    dropTries(staged);
                    staged.marks.clear();
                } else {
                    staged.baseVersion = ourUpload;
                    staged.baseSize.reset();
                }
                BKH_LOG_INFO(QStringLiteral("written back ") + found.key());
            }
            if (!staged.dirty()) {
                m_journal.remove(keyOf(staged.path));
                staged.recorded = false;
                staged.openRecorded = false;
                // A handle still open on it: its next change journals the copy as open again.
                if (staged.writers > 0)
                    staged.changes->unjournaled.store(true);
            } else {
                scheduleLocked(staged, false);
            }
            // Still in flight until the listings show the result (endFlight).
            break;
        }
        if (staged.refused)
            abandonKeptNameLocked(staged);
        keyLocked(staged);
        // A newer save waiting in the journal starts from the server's file as this attempt left it.
        if (now && m_staged.contains(*now)) {
            const Staged& after = m_staged[*now];
            if (after.recorded && after.dirty() && (!freshVersion.isEmpty() || letGoKeptName))
                m_journal.write(recordOf(*now, after), false);
        }
        wakeLocked();
        checkLocked("attempt's end");
    }
    tellMoved();
    return now;
}

void WriteBackQueue::backOffLocked(Staged& staged)
{
    staged.backoff = staged.backoff.count() ? std::min(staged.backoff * 2, m_options.retryLongest) : m_options.retryFirst;
    staged.queued = true;
    staged.due = steady_clock::now() + staged.backoff;
    staged.waitsForQuiet = false;
}

void WriteBackQueue::serverAnswersLocked()
{
    // One whose try is still ending goes once that end is through (endFlight() keys it at this time).
    // Every answer comes here: thousands of saves waiting are not walked for none.
    if (!std::exchange(m_anyUnreachable, false))
        return;
    for (Staged& staged : m_staged)
        if (std::exchange(staged.unreachable, false) && staged.queued) {
            staged.due = steady_clock::now();
            keyLocked(staged);
            wakeLocked();
        }
}

void WriteBackQueue::serverAnswers()
{
    std::lock_guard lock(m_mutex);
    serverAnswersLocked();
}

void WriteBackQueue::endFlight(quint64 serial)
{
    std::lock_guard lock(m_mutex);
    if (const auto found = findSerialLocked(serial); found != m_staged.end()) {
        found->inFlight = false;
        keyLocked(*found);
    }
    wakeLocked();
}

void WriteBackQueue::hold(const ItemIdentifier& identifier, bool tree, bool cancel)
{
    std::unique_lock lock(m_mutex);
    QList<quint64> serials;
    std::vector<std::shared_ptr<Progress>> cancels;
    forEachAtLocked(identifier, tree, [&](Staged& staged) {
        staged.held += 1;
        serials.append(staged.serial);
        // An attempt in flight ends first: one stopped half-way might still land after the change.
        if (cancel && staged.inFlight) {
            staged.cancelAsked = true;
            if (staged.attempt)
                cancels.push_back(staged.attempt);
        }
    });
    if (!cancels.empty()) {
        // A cancel runs the request's end at once, and that end comes back to the queue.
        lock.unlock();
        for (const std::shared_ptr<Progress>& attempt : cancels)
            attempt->cancel();
        lock.lock();
    }
    m_condition.wait(lock, [&] {
        return std::none_of(serials.cbegin(), serials.cend(), [&](quint64 serial) {
            const auto found = findSerialLocked(serial);
            return found != m_staged.end() && found->inFlight;
        });
    });
}

void WriteBackQueue::forEachAtLocked(const ItemIdentifier& identifier, bool tree, const std::function<void(Staged&)>& visit)
{
    // One file's hold at each unlink of rm -rf: found by its key, not by a walk of every save.
    if (!tree) {
        if (const auto found = m_staged.find(identifier); found != m_staged.end())
            visit(*found);
        return;
    }
    for (auto it = m_staged.begin(); it != m_staged.end(); ++it)
        if (movedIdentifier(it.key(), identifier, identifier))
            visit(*it);
}

void WriteBackQueue::release(const ItemIdentifier& identifier, bool tree)
{
    std::lock_guard lock(m_mutex);
    forEachAtLocked(identifier, tree, [&](Staged& staged) {
        staged.held = std::max(0, staged.held - 1);
        if (staged.held == 0)
            staged.cancelAsked = false;
        if (staged.held == 0 && staged.dirty() && staged.recorded)
            scheduleLocked(staged, false);
    });
    checkLocked("release of a hold");
}

QList<ItemIdentifier> WriteBackQueue::entriesAt(const ItemIdentifier& identifier, bool tree) const
{
    QList<ItemIdentifier> found;
    std::lock_guard lock(m_mutex);
    for (auto it = m_staged.constBegin(); it != m_staged.constEnd(); ++it)
        if (it.key() == identifier || (tree && movedIdentifier(it.key(), identifier, identifier)))
            found.append(it.key());
    return found;
}

QList<ItemIdentifier> WriteBackQueue::removersOf(const ItemIdentifier& identifier) const
{
    QList<ItemIdentifier> removers;
    std::lock_guard lock(m_mutex);
    if (!m_anyRemoveAfter)
        return removers;
    for (auto it = m_staged.constBegin(); it != m_staged.constEnd(); ++it)
        if (!it->removeAfter.isEmpty() && it->removeAfter.contains(identifier))
            removers.append(it.key());
    return removers;
}

bool WriteBackQueue::removesBelow(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    if (!m_anyRemoveAfter)
        return false;
    for (const Staged& staged : m_staged)
        for (const ItemIdentifier& gone : staged.removeAfter)
            if (gone != identifier && movedIdentifier(gone, identifier, identifier))
                return true;
    return false;
}

void WriteBackQueue::dropRemoval(const ItemIdentifier& identifier)
{
    std::lock_guard lock(m_mutex);
    if (!m_anyRemoveAfter)
        return;
    bool any = false;
    for (auto it = m_staged.begin(); it != m_staged.end(); ++it) {
        it->removeVersions.remove(identifier);
        if (it->removeAfter.removeAll(identifier) > 0 && it->recorded)
            m_journal.write(recordOf(it.key(), *it), false);
        any = any || !it->removeAfter.isEmpty();
    }
    m_anyRemoveAfter = any;
}

bool WriteBackQueue::isLocalOnly(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_staged.constFind(identifier);
    return found != m_staged.constEnd() && !found->onServer;
}

QList<ItemIdentifier> WriteBackQueue::removalsOf(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    return m_staged.value(identifier).removeAfter;
}

QByteArray WriteBackQueue::removalVersion(const ItemIdentifier& gone) const
{
    std::lock_guard lock(m_mutex);
    if (!m_anyRemoveAfter)
        return {};
    for (const Staged& staged : m_staged)
        if (staged.removeAfter.contains(gone))
            return staged.removeVersions.value(gone);
    return {};
}

void WriteBackQueue::discard(const ItemIdentifier& identifier)
{
    std::lock_guard lock(m_mutex);
    if (!m_staged.contains(identifier))
        return;
    Staged gone = takeLocked(identifier);
    unlinkFile(gone.path);
    unlinkFile(gone.workingPath);
    abandonKeptNameLocked(gone);
    abandonTriesLocked(identifier, gone);
    m_journal.remove(keyOf(gone.path));
    wakeLocked();
}

void WriteBackQueue::moveTree(const ItemIdentifier& from, const ItemIdentifier& to, bool serverEntryMoves)
{
    std::unique_lock lock(m_mutex);
    std::vector<std::shared_ptr<Progress>> cancels;
    // A server entry a save is to remove moved with its folder on the server: the save removes it there.
    for (auto it = m_staged.begin(); it != m_staged.end(); ++it) {
        bool moved = false;
        for (ItemIdentifier& gone : it->removeAfter)
            if (const auto renamed = movedIdentifier(gone, from, to); renamed && (serverEntryMoves || gone != from)) {
                if (const auto version = it->removeVersions.constFind(gone); version != it->removeVersions.constEnd())
                    it->removeVersions.insert(*renamed, it->removeVersions.take(gone));
                gone = *renamed;
                moved = true;
            }
        // So did the copy its tries left beside a colleague's file.
        if (const auto renamed = movedIdentifier(it->keptName, from, to)) {
            it->keptName = *renamed;
            moved = true;
        }
        if (moved && it->recorded && !movedIdentifier(it.key(), from, to))
            m_journal.write(recordOf(it.key(), *it), false);
    }
    // What tries left on server entries moved with the folder follows them.
    for (const ItemIdentifier& key : m_leftTries.keys()) {
        const auto renamed = movedIdentifier(key, from, to);
        if (!renamed)
            continue;
        const LeftTries left = m_leftTries.take(key);
        for (const WriteBackJournal::Mark& mark : left.marks)
            ::rename(encoded(tryPath(stagingPath(key), mark)).constData(), encoded(tryPath(stagingPath(*renamed), mark)).constData());
        ::rename(encoded(basePath(stagingPath(key))).constData(), encoded(basePath(stagingPath(*renamed))).constData());
        LeftTries& moved = m_leftTries[*renamed];
        moved.madeFile = moved.madeFile || left.madeFile;
        addMarks(moved.marks, left.marks);
        for (const quint64 attempt : left.awaits)
            if (!moved.awaits.contains(attempt))
                moved.awaits.append(attempt);
        moved.told = moved.abandoned ? moved.told && left.told : left.told;
        if (left.abandoned) {
            tellLeftLocked(key, false);
            moved.abandoned = true;
            tellLeftLocked(*renamed, true);
            m_journal.remove(leftKey(key));
            journalLeftLocked(*renamed);
        }
    }
    // Copies being made for a first writer follow too (openWriter()).
    for (ItemIdentifier& opening : m_openings)
        if (const auto renamed = movedIdentifier(opening, from, to))
            opening = *renamed;
    for (const ItemIdentifier& key : m_staged.keys()) {
        const auto renamed = movedIdentifier(key, from, to);
        if (!renamed)
            continue;
        // One left at the new path that the mount no longer shows there goes first, before its copy
        // would be written over.
        if (m_staged.contains(*renamed) && !movedIdentifier(*renamed, from, from))
            displaceLocked(*renamed, QStringLiteral("a rename took its path"), &cancels);
        Staged entry = takeLocked(key);
        // A new file renamed itself leaves what its tries made on the server at its old name (only a
        // folder's rename there moves it).
        if (key == from && !entry.onServer)
            abandonTriesLocked(key, entry);
        const QString oldKey = keyOf(entry.path);
        const QString path = stagingPath(*renamed);
        if (::rename(encoded(entry.path).constData(), encoded(path).constData()) == 0) {
            for (const WriteBackJournal::Mark& mark : entry.marks)
                ::rename(encoded(tryPath(entry.path, mark)).constData(), encoded(tryPath(path, mark)).constData());
            ::rename(encoded(basePath(entry.path)).constData(), encoded(basePath(path)).constData());
            entry.path = path;
        } else if (errno == ENOENT) {
            // No copy yet: it is made at the new path, never at the old one another entry may take.
            entry.path = path;
        }
        if (!entry.workingPath.isEmpty()
            && ::rename(encoded(entry.workingPath).constData(), encoded(path + workingSuffix).constData()) == 0)
            entry.workingPath = path + workingSuffix;
        // And takes those another left at its new name as its own.
        if (key == from && !entry.onServer)
            adoptTriesLocked(*renamed, entry);
        // The journal follows at once: a restart sends the save to the new path only. A save already
        // sent has no record to carry; a copy open for writing keeps its open one.
        const QString newKey = keyOf(entry.path);
        if (!entry.recorded && (entry.writers == 0 || !entry.openRecorded))
            m_journal.remove(oldKey);
        else if (m_journal.write(recordOf(*renamed, entry, !entry.recorded), false) && newKey != oldKey)
            m_journal.remove(oldKey);
        insertLocked(*renamed, std::move(entry));
    }
    checkLocked("move");
    lock.unlock();
    // Outside the lock: a cancel ends the request at once, and its end comes back here.
    for (const std::shared_ptr<Progress>& attempt : cancels)
        attempt->cancel();
    tellMoved();
}

int WriteBackQueue::moveOnto(const ItemIdentifier& from, const ItemIdentifier& to, const QString& copyFrom,
                             const QByteArray& targetVersion, std::optional<quint64> targetSize,
                             const QByteArray& sourceVersion, bool* sourceOnServer, bool* targetOnServer)
{
    const QString path = stagingPath(to);
    std::unique_lock lock(m_mutex);
    Staged entry;
    const bool sourceStaged = m_staged.contains(from);
    if (sourceStaged) {
        entry = takeLocked(from);
        if (::rename(encoded(entry.path).constData(), encoded(path).constData()) != 0) {
            const int error = errno;
            insertLocked(from, std::move(entry));
            return error;
        }
        m_journal.remove(keyOf(entry.path));
        if (!entry.workingPath.isEmpty()
            && ::rename(encoded(entry.workingPath).constData(), encoded(path + workingSuffix).constData()) == 0)
            entry.workingPath = path + workingSuffix;
    } else {
        lock.unlock();
        if (copyFrom.isEmpty())
            return EIO;
        if (const int error = copyLocalFile(copyFrom, path))
            return error;
        lock.lock();
        entry.serial = m_nextSerial++;
        entry.held = 1;   // as the source's hold, released with the target's
    }
    // The target keeps its server identity: its version is the one the save replaces.
    std::optional<Staged> replaced;
    if (m_staged.contains(to))
        replaced = takeLocked(to);
    *sourceOnServer = !sourceStaged || entry.onServer;
    // The source's marks were left on its own path; the target's tell its uploads.
    if (sourceStaged) {
        // Now a save of the target, which goes beside the target's file if anywhere.
        abandonKeptNameLocked(entry);
        abandonTriesLocked(from, entry);   // still at the source's path
    }
    entry.path = path;
    entry.onServer = replaced ? replaced->onServer : true;
    entry.baseVersion = replaced ? replaced->baseVersion : targetVersion;
    entry.baseSize = replaced ? replaced->baseSize : targetSize;
    entry.marks = replaced ? replaced->marks : QList<WriteBackJournal::Mark>();
    entry.triesMadeFile = replaced && replaced->triesMadeFile;
    entry.keptName = replaced ? replaced->keptName : ItemIdentifier();
    entry.triedBefore = replaced ? openAttemptsLocked(*replaced) : QList<quint64>();
    if (!replaced)
        adoptTriesLocked(to, entry);
    // Entries renamed over either file before are still due to go, with the source's own.
    if (replaced)
        for (const ItemIdentifier& gone : replaced->removeAfter)
            if (!entry.removeAfter.contains(gone)) {
                entry.removeAfter.append(gone);
                if (replaced->removeVersions.contains(gone))
                    entry.removeVersions.insert(gone, replaced->removeVersions.value(gone));
            }
    if (*sourceOnServer) {
        entry.removeAfter.append(from);
        // Gone from the server only as the mount had it: a colleague's save there meanwhile stays.
        if (!sourceVersion.isEmpty())
            entry.removeVersions.insert(from, sourceVersion);
    }
    // The mount shows a file made here at the target as it was.
    *targetOnServer = entry.onServer;
    // The save now goes where an entry it was to remove stands: it writes over that entry instead, as
    // the mount had it. (Left to remove itself, it would wait for itself for good.)
    if (entry.removeAfter.removeAll(to) > 0) {
        const RemovableVersion removable = RemovableVersion::read(entry.removeVersions.take(to));
        if (!entry.onServer) {
            entry.onServer = true;
            entry.takesOver = true;
            entry.baseVersion = removable.version == ourUpload ? QByteArray() : removable.version;
            entry.baseSize = removable.size;
            entry.marks = removable.marks;
        }
    }
    entry.queued = false;
    entry.inFlight = false;
    entry.attempt.reset();
    entry.backoff = {};
    entry.changes->generation.fetch_add(1);
    entry.journaled = entry.changes->generation.load();
    entry.recorded = true;
    entry.openRecorded = false;
    if (!m_journal.write(recordOf(to, entry), false))
        BKH_LOG_ERROR(QStringLiteral("the rename over ") + to + QStringLiteral(" is not journaled"));
    insertLocked(to, std::move(entry));
    return 0;
}

bool WriteBackQueue::hasUnsentChanges(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_staged.constFind(identifier);
    return found != m_staged.constEnd() && found->dirty() && !found->refused && !found->discard;
}

int WriteBackQueue::pending() const
{
    std::lock_guard lock(m_mutex);
    int count = 0;
    for (const Staged& staged : m_staged)
        if (staged.dirty() && !staged.refused && !staged.discard)
            ++count;
    return count;
}

std::optional<QDateTime> WriteBackQueue::oldestPending() const
{
    std::lock_guard lock(m_mutex);
    std::optional<QDateTime> oldest;
    for (const Staged& staged : m_staged)
        if (staged.dirty() && !staged.refused && !staged.discard && staged.waitingSince.isValid()
            && (!oldest || staged.waitingSince < *oldest))
            oldest = staged.waitingSince;
    return oldest;
}

void WriteBackQueue::retryNow(bool refusedToo)
{
    std::lock_guard lock(m_mutex);
    for (Staged& staged : m_staged) {
        // An outage is not shortened: the server's answer (serverAnswers()) brings those saves. Nor is a
        // refusal's back-off: the same refusal 5 times is judged over that time, not in a moment.
        if (!staged.dirty() || !staged.recorded || staged.unreachable || staged.inFlight
            || (staged.sameFailures > 0 && !refusedToo))
            continue;
        scheduleLocked(staged, true);
    }
}

int WriteBackQueue::sendAll(milliseconds limit, const std::function<bool()>& giveUp)
{
    // The last chance before the drive stops: a refused save is tried once more.
    retryNow(true);
    const auto deadline = steady_clock::now() + limit;
    std::unique_lock lock(m_mutex);
    const auto waiting = [this] {
        for (const Staged& staged : m_staged)
            if (staged.dirty() && staged.recorded && !staged.refused && !staged.discard
                && !(staged.queued && staged.due > steady_clock::now() && !staged.inFlight && staged.backoff.count()))
                return true;
        return false;
    };
    const auto over = [&] { return !waiting() || m_stopped; };
    while (!m_condition.wait_until(lock, std::min(deadline, steady_clock::now() + milliseconds(100)), over))
        if (steady_clock::now() >= deadline || (giveUp && giveUp()))
            break;
    lock.unlock();
    return pending();
}

QString WriteBackQueue::normalServer(const QString& server)
{
    QUrl url(server.trimmed());
    if (!url.isValid() || url.scheme().isEmpty())
        return server.trimmed();
    const QString scheme = url.scheme().toLower();
    QString text = scheme + QStringLiteral("://") + url.host().toLower();
    const int port = url.port();
    if (port >= 0 && !((scheme == QStringLiteral("https") && port == 443) || (scheme == QStringLiteral("http") && port == 80)))
        text += QLatin1Char(':') + QString::number(port);
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return text + path;
}

QString WriteBackQueue::unsentFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QStringLiteral("/brackenhold/Unsent files");
}

QString WriteBackQueue::keepUnsent(const QString& copy, const QString& name)
{
    const QString folder = unsentFolder();
    QDir().mkpath(folder);
    ::chmod(encoded(folder).constData(), 0700);
    QString target = folder + QLatin1Char('/') + name;
    for (int n = 2; QFileInfo::exists(target); ++n) {
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        target = folder + QLatin1Char('/')
                 + (dot > 0 ? name.left(dot) + QStringLiteral(" (%1)").arg(n) + name.mid(dot)
                            : name + QStringLiteral(" (%1)").arg(n));
    }
    if (::rename(encoded(copy).constData(), encoded(target).constData()) == 0)
        return target;
    if (copyLocalFile(copy, target) != 0)
        return {};
    unlinkFile(copy);
    return target;
}

QList<WriteBackQueue::Replayed> WriteBackQueue::replay(const std::function<void(const ItemIdentifier&, const QString&)>& tell)
{
    QStringList unreadable;
    const QList<WriteBackJournal::Record> records = m_journal.load(&unreadable);
    QList<Replayed> replayed;
    QSet<QString> queuedKeys;
    const auto setAside = [&](const QString& copy, const QString& name, const ItemIdentifier& identifier,
                              const QString& why) {
        const QString kept = keepUnsent(copy, name);
        if (kept.isEmpty()) {
            BKH_LOG_ERROR(QStringLiteral("cannot move ") + copy + QStringLiteral(" to ") + unsentFolder());
            return false;
        }
        BKH_LOG_WARNING(QStringLiteral("a save of ") + identifier + QStringLiteral(" was not sent (") + why
                        + QStringLiteral("); moved to ") + kept);
        tell(identifier, why + QStringLiteral("; it was moved to ") + kept);
        return true;
    };
    // Saves that leave the journal unsent: no try goes to their keep-both names again.
    QList<Staged> keptNamesLeft;
    const auto leaveKeptName = [&](const WriteBackJournal::Record& record, const QString& staged) {
        // Another session's server is not ours to touch.
        if (normalServer(record.server) != normalServer(m_owner.first) || record.user != m_owner.second)
            return;
        Staged gone;
        gone.path = staged;
        gone.marks = record.marks;
        gone.keptName = record.keptName;
        keptNamesLeft.append(std::move(gone));
    };
    // Saves given up before a kill that had not reached the unsent folder yet.
    const QDir parked(parkedFolder());
    for (const QString& folder : parked.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QDir held(parked.filePath(folder));
        for (const QString& name : held.entryList(QDir::Files))
            setAside(held.filePath(name), name, name, QStringLiteral("it could not be saved on the server"));
        parked.rmdir(folder);
    }
    for (const QString& key : unreadable) {
        // Its name and server are lost: the copy is kept under a name that says so.
        const QString staged = m_options.stagingFolder + QLatin1Char('/') + key;
        const QString source = QFileInfo::exists(staged) ? staged : m_journal.pathOf(key);
        if (setAside(source, QStringLiteral("Unreadable save ") + key.left(12), key,
                     QStringLiteral("its journal record could not be read")))
            m_journal.remove(key);
    }
    const QString owner = normalServer(m_owner.first);
    for (const WriteBackJournal::Record& record : records) {
        if (record.left) {
            // No request of a dead host runs: its name is due at once. Another session's server is not ours to touch.
            if (normalServer(record.server) != owner || record.user != m_owner.second) {
                m_journal.remove(record.key);
                continue;
            }
            std::lock_guard lock(m_mutex);
            LeftTries& left = m_leftTries[record.identifier];
            addMarks(left.marks, record.marks);
            left.madeFile = left.madeFile || record.triesMadeFile;
            left.abandoned = true;
            tellLeftLocked(record.identifier, true);
            queuedKeys.insert(record.key.section(QLatin1Char('.'), 0, 0));
            continue;
        }
        const QString staged = m_options.stagingFolder + QLatin1Char('/') + record.key;
        const QString working = staged + workingSuffix;
        const QString name = nameOf(record.identifier);
        // A copy being written when the host ended may be half-written: kept, never sent. One that was
        // opened and never changed is the closed save it was copied from.
        const bool wasWritten = QFileInfo::exists(working);
        if (wasWritten && sameLocalFile(working, staged))
            unlinkFile(working);
        else if (wasWritten)
            setAside(working, name, record.identifier,
                     QStringLiteral("it was open for writing when the drive stopped and may be incomplete"));
        if (!QFileInfo::exists(staged)) {
            BKH_LOG_ERROR(QStringLiteral("journal record without its copy, dropped: ") + record.identifier);
            m_journal.remove(record.key);
            leaveKeptName(record, staged);
            continue;
        }
        if (record.open && wasWritten) {
            // Written again after its last save went up: the copy beside it is what the server has.
            unlinkFile(staged);
            m_journal.remove(record.key);
            continue;
        }
        if (record.open) {
            if (setAside(staged, name, record.identifier,
                         QStringLiteral("it was open for writing when the drive stopped and may be incomplete"))) {
                m_journal.remove(record.key);
                leaveKeptName(record, staged);
            }
            // It never replaced the server entry it was made over: that entry goes, as the user said, only
            // as the mount had it (a colleague's save there since stays).
            if (record.takesOver && record.kind == WriteBackJournal::Kind::modify) {
                replayed.append({record.identifier, true, {}, true,
                                 RemovableVersion{record.baseVersion, record.baseSize, record.marks}.text()});
                // What its tries left there is told from a colleague's save by their bytes, kept until then.
                if (!record.marks.isEmpty()) {
                    queuedKeys.insert(record.key);
                    std::lock_guard lock(m_mutex);
                    addMarks(m_leftTries[record.identifier].marks, record.marks);
                }
            }
            continue;
        }
        if (normalServer(record.server) != owner || record.user != m_owner.second) {
            // Another user's or another server's save: never sent with this session, never deleted.
            if (setAside(staged, name, record.identifier,
                         QStringLiteral("it belongs to ") + record.user + QStringLiteral(" on ") + record.server))
                m_journal.remove(record.key);
            continue;
        }
        std::lock_guard lock(m_mutex);
        // Two records of one name: the one queued first stays, the other is kept unsent, never sent over it.
        if (m_staged.contains(record.identifier)) {
            if (setAside(staged, name, record.identifier, QStringLiteral("another save of the same name was queued first"))) {
                m_journal.remove(record.key);
                leaveKeptName(record, staged);
            }
            continue;
        }
        Staged entry;
        entry.serial = m_nextSerial++;
        entry.path = staged;
        entry.changes->generation.store(std::max<quint64>(record.changeCount, 1));
        entry.journaled = entry.changes->generation.load();
        entry.recorded = true;
        entry.onServer = record.kind == WriteBackJournal::Kind::modify;
        entry.baseVersion = record.baseVersion;
        entry.baseSize = record.baseSize;
        entry.marks = record.marks;
        entry.triesMadeFile = record.triesMadeFile;
        entry.keptName = record.keptName;
        entry.removeAfter = record.removeAfter;
        entry.removeVersions = record.removeVersions;
        // The bytes our tries left at a name it removes tell a try cut short there from a colleague's save,
        // as they did before the kill: a file made at that name takes them (adoptTriesLocked()).
        for (auto version = record.removeVersions.cbegin(); version != record.removeVersions.cend(); ++version) {
            const QList<WriteBackJournal::Mark> marks = RemovableVersion::read(version.value()).marks;
            if (marks.isEmpty())
                continue;
            queuedKeys.insert(QFileInfo(stagingPath(version.key())).fileName());
            addMarks(m_leftTries[version.key()].marks, marks);
        }
        // Waiting since its copy was last written, before the host stopped.
        entry.waitingSince = QFileInfo(staged).lastModified().toUTC();
        queuedKeys.insert(record.key);
        Staged& inserted = insertLocked(record.identifier, std::move(entry));
        scheduleLocked(inserted, true);
        replayed.append({record.identifier, inserted.onServer, inserted.removeAfter, false, {}});
    }
    {
        // A save of a name that tries left before the kill took them, as it had.
        std::lock_guard lock(m_mutex);
        for (Staged& gone : keptNamesLeft) {
            const ItemIdentifier name = gone.keptName;
            abandonKeptNameLocked(gone);
            if (m_leftTries.contains(name))
                queuedKeys.insert(QFileInfo(stagingPath(name)).fileName());
        }
        for (const ItemIdentifier& name : m_leftTries.keys())
            if (const auto there = m_staged.find(name); there != m_staged.end()) {
                adoptTriesLocked(name, *there);
                m_journal.write(recordOf(name, *there), false);
            }
    }
    // Snapshots of uploads a kill interrupted, and what tries of saves no longer journaled left.
    QDir staging(m_options.stagingFolder);
    for (const QString& name : staging.entryList({QStringLiteral("*.sent"), QStringLiteral("*.part")}, QDir::Files))
        staging.remove(name);
    for (const QString& name : staging.entryList({QStringLiteral("*.try-*"), QStringLiteral("*.base")}, QDir::Files))
        if (!queuedKeys.contains(name.section(QLatin1Char('.'), 0, 0)))
            staging.remove(name);
    if (!replayed.isEmpty())
        BKH_LOG_INFO(QStringLiteral("%1 saves from the journal queued again").arg(replayed.size()));
    return replayed;
}

QString WriteBackQueue::checkLockedText() const
{
    if (m_bySerial.size() != m_staged.size())
        return QStringLiteral("%1 serials for %2 entries").arg(m_bySerial.size()).arg(m_staged.size());
    if (int(m_moving.size()) > m_options.maxWriteBacks || m_attempts < 0
        || m_attempts > m_options.maxWriteBacks + m_options.maxPausing)
        return QStringLiteral("%1 attempts moving bytes, %2 in flight").arg(m_moving.size()).arg(m_attempts);
    for (auto it = m_staged.constBegin(); it != m_staged.constEnd(); ++it) {
        const Staged& staged = *it;
        const QString name = it.key();
        // Found by serial wherever a rename moved it.
        if (m_bySerial.value(staged.serial) != name)
            return name + QStringLiteral(": its serial names ") + m_bySerial.value(staged.serial);
        // The journal names closed states only.
        if (staged.recorded && (staged.journaled == 0 || staged.journaled > staged.changes->generation.load()))
            return name + QStringLiteral(": the journal names generation %1 of %2").arg(staged.journaled).arg(staged.changes->generation.load());
        if (staged.recorded && staged.openRecorded)
            return name + QStringLiteral(": journaled both as closed and as open");
        if (staged.refused && (staged.recorded || staged.queued))
            return name + QStringLiteral(": refused, yet journaled or waiting");
        const bool awaitsRequests = m_awaitingRequests.count(staged.serial) > 0;
        if (awaitsRequests && staged.dueKey)
            return name + QStringLiteral(": both due and kept back by open requests");
        for (auto version = staged.removeVersions.cbegin(); version != staged.removeVersions.cend(); ++version)
            if (!staged.removeAfter.contains(version.key()))
                return name + QStringLiteral(": a version to remove ") + version.key() + QStringLiteral(" at, which it does not remove");
        const bool mayGo = staged.queued && !staged.inFlight && staged.held == 0 && staged.writers == 0;
        if (mayGo && awaitsRequests && !requestsOpenAtLocked(name, staged))
            return name + QStringLiteral(": kept back by requests that are over");
        if (mayGo && awaitsRequests)
            continue;
        if (mayGo && staged.recorded && staged.dirty()
            && (!staged.dueKey || *staged.dueKey < staged.due || !m_due.contains({*staged.dueKey, staged.serial})))
            return name + QStringLiteral(": waiting, but not in the due index at its time");
        if (mayGo && staged.waitsForQuiet && !staged.quietStarted)
            return name + QStringLiteral(": waits for a quiet moment that never started");
        if (!staged.recorded || !staged.dirty() || staged.refused || staged.discard)
            continue;
        if (staged.inFlight || staged.held > 0 || staged.writers > 0 || staged.changes->broken.load())
            continue;
        if (!staged.queued)
            return name + QStringLiteral(": journaled, neither in flight, waiting, held nor open");
    }
    return {};
}

QString WriteBackQueue::check() const
{
    std::lock_guard lock(m_mutex);
    return checkLockedText();
}

void WriteBackQueue::checkLocked(const char* where) const
{
    if (!m_options.checkInvariants)
        return;
    if (const QString broken = checkLockedText(); !broken.isEmpty())
        BKH_LOG_ERROR(QStringLiteral("write-back invariant broken after ") + QLatin1String(where) + QStringLiteral(": ")
                      + broken);
}

} // namespace fp
