// Sending a save: a snapshot no handle writes to, checked against the server's file first, then the
// upload, the removals it carries, and its end told to the queue and the listings.
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/ItemPaths.h"
#include "platform/fileprovider/LocalCopies.h"
#include "platform/fileprovider/RemovableVersion.h"
#include "platform/fileprovider/TemplateItem.h"
#include "platform/fileprovider/TestPause.h"
#include "platform/core/Log.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace fp {

using namespace std::chrono;

namespace {

/// The server's file is the version the copy started from (its version, and its size where known),
/// or one an upload of ours left there. Anything else is a colleague's save.
bool isBaseOrOurs(const Item& server, const QByteArray& baseVersion, std::optional<quint64> baseSize,
                  const QList<WriteBackJournal::Mark>& marks)
{
    return carriesOurMark(server, marks)
           || (server.itemVersion().contentVersion == baseVersion
               && (!baseSize || server.documentSize().value_or(0) == *baseSize));
}

bool requestsEndWithin(Progress& progress, milliseconds most)
{
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> told = ended->get_future();
    progress.setOnRequestsEnded([ended] { ended->set_value(); });
    return told.wait_for(most) == std::future_status::ready;
}

} // namespace

void FuseHost::sendStaged(const ItemIdentifier& identifier, const WriteBackQueue::Attempt& attempt)
{
    if (waitsForNames(identifier, attempt))
        return;
    testPause("saveStarting");
    const Request request = Request::forProcess(getpid());
    QString snapshot = attempt.path + QStringLiteral(".sent");
    quint64 generation = 0;
    int snapshotError = 0;
    {
        // The upload reads a copy no handle writes to: writes after this point go into the next one.
        const std::shared_ptr<std::mutex> load = m_contents.fileLock(identifier);
        std::lock_guard loading(*load);
        std::unique_lock gate(attempt.changes->gate);
        generation = m_writeBack.sentGeneration(attempt.serial).value_or(attempt.changes->generation.load());
        snapshotError = snapshotLocalFile(attempt.path, snapshot);
    }
    if (snapshotError) {
        ::unlink(QFile::encodeName(snapshot).constData());
        // No room for the snapshot: the save waits for room, told once, without a busy loop.
        BKH_LOG_ERROR(QStringLiteral("write-back of ") + identifier + QStringLiteral(" could not take a snapshot: ")
                      + QString::fromLocal8Bit(strerror(snapshotError)));
        m_writeBack.finish(attempt.serial, generation, WriteBackQueue::Outcome::waitingForRoom,
                           QStringLiteral("no local room for its snapshot"), {});
        m_writeBack.endFlight(attempt.serial);
        return;
    }
    ItemPtr known;
    if (const auto ino = m_nodes.inoOf(identifier))
        if (const auto current = m_nodes.node(*ino))
            known = current->item;

    std::optional<Error> failure;
    bool keptBoth = false;
    struct stat st {};
    ::stat(QFile::encodeName(snapshot).constData(), &st);
    QByteArray verified;
    // Journaled before anything is written: a kill or an outage in the middle leaves traces known as ours.
    const WriteBackJournal::Mark mark{quint64(st.st_size), qint64(st.st_mtim.tv_sec)};
    const auto noRoomForMark = [&] {
        ::unlink(QFile::encodeName(snapshot).constData());
        m_writeBack.finish(attempt.serial, generation, WriteBackQueue::Outcome::waitingForRoom,
                           QStringLiteral("no local room for its journal record"), {});
        m_writeBack.endFlight(attempt.serial);
    };
    QString flushKey;
    if (!m_writeBack.markAttempt(attempt.serial, mark, &flushKey)) {
        noRoomForMark();
        return;
    }
    // The mark reaches the disk on a sender while the look-ups below ask the server (they write nothing
    // there); here when none has taken it by then. No thread is made for it.
    struct MarkFlush {
        std::atomic<bool> taken{false};
        std::promise<bool> flushed;
    };
    const auto markFlush = std::make_shared<MarkFlush>();
    std::future<bool> markFlushed = markFlush->flushed.get_future();
    if (!flushKey.isEmpty())
        m_writeBack.later([this, markFlush, flushKey] {
            if (!markFlush->taken.exchange(true))
                markFlush->flushed.set_value(m_writeBack.flushMark(flushKey));
        });
    // Kept until the server has a save whole: a try that fails half-way in place is told by its bytes.
    if (const QString kept = WriteBackQueue::tryPath(attempt.path, mark);
        ::rename(QFile::encodeName(snapshot).constData(), QFile::encodeName(kept).constData()) == 0)
        snapshot = kept;
    if (attempt.onServer && !attempt.baseVersion.isEmpty())
        keepBase(identifier, attempt, request);
    if (attempt.onServer && !attempt.baseVersion.isEmpty()) {
        // No save overwrites a version it has not seen: the server's file is compared just before. (An
        // entry of ours that only waits to be removed has no version to keep.)
        const ItemResult current = calls::item(*m_extension, identifier, request, m_options.requestTimeout);
        std::optional<Error> unread;
        if (current.item) {
            verified = current.item->itemVersion().contentVersion;
            const bool ours = isBaseOrOurs(*current.item, attempt.baseVersion, attempt.baseSize, attempt.marks)
                              || isOurPartialWrite(identifier, *current.item, attempt, request, false, &unread);
            if (unread) {
                failure = unread;
            } else if (!ours) {
                BKH_LOG_WARNING(QStringLiteral("the server's ") + identifier + QStringLiteral(" is at ")
                                + QString::fromLatin1(verified) + QStringLiteral(", %1 bytes; this save started from ")
                                                                      .arg(current.item->documentSize().value_or(0))
                                + QString::fromLatin1(attempt.baseVersion)
                                + QStringLiteral(", %1 bytes").arg(attempt.baseSize ? qint64(*attempt.baseSize) : -1));
                keptBoth = true;
                known = current.item;
            }
        } else if (current.error && !current.error->isNoSuchItem()) {
            failure = current.error;
        }
    } else if (!attempt.onServer) {
        // A new file's name may be a colleague's file on the share by now, in any case: never written over.
        const ItemResult current = calls::item(*m_extension, identifier, request, m_options.requestTimeout);
        std::optional<Error> unread;
        const bool theirs = current.item && !current.item->isFolder()
                            && !isBaseOrOurs(*current.item, QByteArray(), std::nullopt, attempt.marks)
                            && !isOurPartialWrite(identifier, *current.item, attempt, request, false, &unread);
        if (unread) {
            failure = unread;
        } else if (theirs) {
            BKH_LOG_WARNING(QStringLiteral("the server has ") + current.item->itemIdentifier()
                            + QStringLiteral(" already; the new ") + identifier + QStringLiteral(" goes up beside it"));
            verified = current.item->itemVersion().contentVersion;
            keptBoth = true;
            known = current.item;
        } else if (current.error && !current.error->isNoSuchItem()) {
            failure = current.error;
        }
    }
    // A keep-both name an earlier try took is gone to again, over what that try left there; a save that
    // no longer goes beside removes what it left first.
    std::optional<KeptBothName> kept;
    if (!failure && !attempt.keptName.isEmpty())
        failure = lookAtKeptName(attempt, request, !keptBoth, &kept);
    auto changed = known ? TemplateItem::of(*known) : std::make_shared<TemplateItem>();
    changed->identifier = identifier;
    changed->parent = parentOf(identifier);
    changed->name = nameOf(identifier);
    changed->type = contentTypeItem;
    changed->size = quint64(st.st_size);
    changed->modified = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec, Qt::UTC);
    // The version the upload may replace: the extension checks it again as near to the commit as the
    // protocol allows.
    changed->version = ItemVersion{verified, verified};
    auto sending = std::make_shared<Sending>();
    sending->identifier = identifier;
    sending->attempt = attempt;
    sending->request = request;
    sending->snapshot = snapshot;
    sending->mark = mark;
    sending->generation = generation;
    sending->keptBoth = keptBoth;
    if (failure) {
        sentStaged(sending, {nullptr, 0, failure});
        return;
    }
    if (!(markFlush->taken.exchange(true) ? markFlushed.get() : m_writeBack.flushMark(flushKey))) {
        noRoomForMark();
        return;
    }
    sending->sent = true;
    {
        std::lock_guard lock(m_sendingMutex);
        m_sendingSaves.insert(identifier, {attempt.serial, kept});
    }
    const auto started = [this, sending](const std::shared_ptr<Progress>& begun) {
        {
            std::lock_guard lock(sending->mutex);
            sending->progress = begun;
        }
        m_writeBack.setProgress(sending->attempt.serial, begun);
    };
    // The upload holds no thread while the server answers (the pause before its end above all): its end
    // goes on on one of the queue's senders.
    const auto ended = [this, sending](calls::ChangeResult done) {
        m_writeBack.later([this, sending, done = std::move(done)] { sentStaged(sending, done); });
    };
    if (attempt.onServer || keptBoth)
        calls::startModifyItem(*m_extension, changed, ItemField::contents | ItemField::contentModificationDate, snapshot,
                               request, keptBoth ? ModifyItemOptions(ModifyItemOption::keepBoth) : ModifyItemOptions(0),
                               started, ended);
    else
        calls::startCreateItem(*m_extension, changed, ItemField::contents | ItemField::filename, snapshot, request,
                               started, ended);
}

bool FuseHost::waitsForNames(const ItemIdentifier& identifier, const WriteBackQueue::Attempt& attempt)
{
    // The server has renamed items under their old paths, and a removed one under its name, until the
    // change is there.
    const auto waitingFor = [&]() -> QString {
        if (m_changes.awaitsFolder(parentOf(identifier)))
            return QStringLiteral("its folder is not made on the server yet");
        if (m_changes.renameCovers(identifier)
            || std::any_of(attempt.removeAfter.cbegin(), attempt.removeAfter.cend(),
                           [&](const ItemIdentifier& gone) { return m_changes.renameCovers(gone); }))
            return QStringLiteral("a rename of its path waits to be sent");
        // The share takes another case of the name for this one: that entry leaves before this is made.
        const QList<ItemIdentifier> spellings = m_listings.hiddenSpellings(identifier);
        if (m_changes.removalQueued(identifier)
            || std::any_of(spellings.cbegin(), spellings.cend(), [&](const ItemIdentifier& other) { return isLeaving(other); }))
            return QStringLiteral("the removal of its name waits to be sent");
        // A file renamed over another takes what the server has at this name with its save: that goes
        // first, or this would take our own entry for a colleague's file.
        if (!m_writeBack.removersOf(identifier).isEmpty())
            return QStringLiteral("a save that removes the server's entry of its name waits to be sent");
        // What tries of ours left at another case of it goes first (queued now once their requests are
        // over), or this would take it for a colleague's file.
        const auto leftThere = [&] {
            QList<ItemIdentifier> given;
            std::lock_guard leftRemovals(m_leftRemovalsMutex);
            return !m_writeBack.leftInAnotherCase(identifier, &given).isEmpty()
                   || std::any_of(given.cbegin(), given.cend(), [&](const ItemIdentifier& name) { return m_changes.removalQueued(name); });
        };
        if (leftThere()) {
            queueLeftRemovals();
            if (leftThere())
                return QStringLiteral("what tries of ours left at another case of its name waits to be removed");
        }
        // Set after it would put back the date this save carries.
        if (m_changes.dateQueued(identifier))
            return QStringLiteral("a date of it waits to be sent");
        return {};
    };
    const QString why = waitingFor();
    if (why.isEmpty())
        return false;
    // Nothing judged, as in an outage: it goes when the change has left the queue (changeLanded()).
    m_writeBack.finish(attempt.serial, attempt.changes->generation.load(), WriteBackQueue::Outcome::unreachable, why, {});
    m_writeBack.endFlight(attempt.serial);
    // Left meanwhile: its word to the waiting saves may have come before this one waited.
    if (waitingFor().isEmpty())
        m_writeBack.serverAnswers();
    return true;
}

void FuseHost::sentStaged(const std::shared_ptr<Sending>& sending, const calls::ChangeResult& done)
{
    const ItemIdentifier& identifier = sending->identifier;
    const WriteBackQueue::Attempt& attempt = sending->attempt;
    const Request& request = sending->request;
    const quint64 generation = sending->generation;
    const bool sent = sending->sent;   // an upload was tried: the server may hold some of it
    bool keptBoth = sending->keptBoth;
    std::optional<Error> failure = done.error;
    {
        std::lock_guard lock(m_sendingMutex);
        if (const auto saving = m_sendingSaves.constFind(identifier);
            saving != m_sendingSaves.constEnd() && saving->serial == attempt.serial)
            m_sendingSaves.erase(saving);
    }
    // The extension found the server's file changed as the upload began: it went up beside it.
    if (sent && !failure && done.item && done.item->itemIdentifier() != identifier)
        keptBoth = true;
    m_writeBack.setProgress(attempt.serial, nullptr);
    std::shared_ptr<Progress> progress;
    {
        std::lock_guard lock(sending->mutex);
        progress = sending->progress;
    }
    // What the stop cancelled is no answer of the server's either.
    bool cancelled = failure && ((progress && progress->isCancelled()) || m_stopping.load());
    const bool overran = failure && m_writeBack.overran(attempt.serial);
    if (overran) {
        failure = calls::timedOut(attempt.onServer ? QStringLiteral("modify") : QStringLiteral("create"));
        cancelled = false;
    }
    // A file renamed over another: its own entry goes once its bytes are in the target, unless a new
    // file of that name took its place meanwhile (and overwrites it).
    for (const ItemIdentifier& gone : attempt.removeAfter) {
        if (failure)
            break;
        if (m_writeBack.stillRemoves(attempt.serial, gone))
            failure = removeHidden(gone, request, attempt.removeVersions.value(gone));
    }
    // After a success the server's version is the new base. After a failed upload of a new file, whether
    // it made the file there: only once its requests are over (a cancel does not wait for them), or the
    // file read back may be half made by one still landing; unread, the next try tells ours by the marks.
    ItemPtr fresh;
    bool landing = progress && progress->requestsRunning();
    // A refusal is the server's last answer: the request that got it lets go of the try a moment after
    // the end is told. Waited for, briefly, so that what the try made is read back now.
    if (landing && failure && sent && !attempt.onServer && !keptBoth && !cancelled && !overran
        && !failure->serverUnreachable)
        landing = !requestsEndWithin(*progress, seconds(5));
    if (!keptBoth && (!failure || (sent && !attempt.onServer && !failure->serverUnreachable && !landing))) {
        const ItemResult current = calls::item(*m_extension, identifier, request, m_options.requestTimeout);
        fresh = current.item;
        // A colleague may have saved since our upload ended: only what carries our mark is our result.
        if (!failure && fresh && !carriesOurMark(*fresh, {sending->mark})) {
            BKH_LOG_WARNING(QStringLiteral("the server's ") + identifier
                            + QStringLiteral(" no longer carries our upload's date and size: it is not taken as this save's result"));
            fresh = nullptr;
        }
    }
    // Landed but not read back as ours: the date we stamp may not have landed either, so its bytes stay
    // beside its mark; the server's file is known as ours by them at the next try (isOurPartialWrite()).
    const bool keptAsTry = !done.error && !keptBoth && !fresh && !sending->snapshot.endsWith(QStringLiteral(".sent"));
    if (!done.error && !keptAsTry)
        ::unlink(QFile::encodeName(sending->snapshot).constData());
    const WriteBackQueue::Outcome outcome = !failure ? (keptBoth ? WriteBackQueue::Outcome::keptBoth
                                                                 : WriteBackQueue::Outcome::sent)
                                            : cancelled                  ? WriteBackQueue::Outcome::cancelled
                                            : failure->serverUnreachable ? WriteBackQueue::Outcome::unreachable
                                                                         : WriteBackQueue::Outcome::failed;
    const std::optional<ItemIdentifier> now =
        m_writeBack.finish(attempt.serial, generation, outcome, failure ? failure->text() : QString(),
                           fresh ? fresh->itemVersion().contentVersion : QByteArray(),
                           fresh ? fresh->documentSize() : std::nullopt);
    // Still in flight until the listings show the server's entry: a rename or a delete waiting for the
    // file must not come between and see that entry put back after it.
    if (!failure && fresh && now && *now == identifier)
        m_listings.forgetLocal(identifier, fresh, false,
                               kernelHoldsWritten(identifier, m_writeBack.writtenThrough(identifier), fresh->documentSize()));
    if (!failure) {
        m_serverSilent = false;
        m_listings.serverAnswered();
        m_changes.serverAnswers();
    } else if (outcome == WriteBackQueue::Outcome::unreachable) {
        m_serverSilent = true;
    }
    m_writeBack.endFlight(attempt.serial);
    if (keptBoth && !failure)
        signalEnumerator(parentOf(identifier));
    if (now)
        finishStaged(*now);
    // The attempt is over, whoever still holds its state (an uploader keeps its end handler a while); its
    // requests are once the upload's are, which a cancel does not wait for.
    if (progress)
        progress->setOnRequestsEnded([requests = std::move(sending->attempt.requests)] {});
    sending->attempt.requests.reset();
    sending->attempt.running.reset();
}

std::optional<KeptBothName> FuseHost::keptBothName(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_sendingMutex);
    const auto saving = m_sendingSaves.constFind(identifier);
    return saving == m_sendingSaves.constEnd() ? std::nullopt : saving->kept;
}

bool FuseHost::claimKeptBothName(const ItemIdentifier& identifier, const ItemIdentifier& kept)
{
    quint64 serial = 0;
    {
        std::lock_guard lock(m_sendingMutex);
        const auto saving = m_sendingSaves.constFind(identifier);
        if (saving == m_sendingSaves.constEnd()) {
            BKH_LOG_ERROR(QStringLiteral("no save of ") + identifier + QStringLiteral(" is being sent to go up as ") + kept);
            return false;
        }
        serial = saving->serial;
    }
    QString flushKey;
    if (!m_writeBack.claimKeptName(serial, kept, &flushKey) || !m_writeBack.flushMark(flushKey)) {
        BKH_LOG_ERROR(QStringLiteral("the keep-both name ") + kept + QStringLiteral(" of ") + identifier
                      + QStringLiteral(" could not be journaled"));
        return false;
    }
    BKH_LOG_INFO(QStringLiteral("the save of ") + identifier + QStringLiteral(" goes up beside it as ") + kept);
    return true;
}

std::optional<Error> FuseHost::lookAtKeptName(const WriteBackQueue::Attempt& attempt, const Request& request,
                                              bool removeOurs, std::optional<KeptBothName>* kept)
{
    const ItemIdentifier& name = attempt.keptName;
    const ItemResult there = calls::item(*m_extension, name, request, m_options.requestTimeout);
    if (there.error && !there.error->isNoSuchItem())
        return there.error;
    std::optional<Error> unread;
    const bool ours = there.item && !there.item->isFolder()
                      && (carriesOurMark(*there.item, attempt.marks)
                          || isOurPartialWrite(name, *there.item, attempt, request, true, &unread));
    if (unread)
        return unread;
    if (there.item && !ours)
        BKH_LOG_WARNING(QStringLiteral("the server's ") + name
                        + QStringLiteral(" is someone else's file now: this save no longer goes there"));
    if (!removeOurs) {
        if (!there.item)
            *kept = KeptBothName{name, {}};
        else if (ours)
            *kept = KeptBothName{name, there.item->itemVersion().contentVersion};
        return std::nullopt;
    }
    // The save no longer goes beside its file: what a try left under that name is no file the user made.
    if (ours) {
        const auto removed = calls::deleteItem(*m_extension, name, {}, request, m_options.requestTimeout);
        if (removed && !removed->isNoSuchItem())
            return removed;
        BKH_LOG_INFO(QStringLiteral("removed ") + name + QStringLiteral(", left by an earlier try of a save that no longer goes beside its file"));
        m_listings.apply({}, {name});
    }
    QString flushKey;
    m_writeBack.claimKeptName(attempt.serial, {}, &flushKey);
    return std::nullopt;
}

bool FuseHost::isOurPartialWrite(const ItemIdentifier& identifier, const Item& server,
                                 const WriteBackQueue::Attempt& attempt, const Request& request, bool keptCopy,
                                 std::optional<Error>* unread)
{
    // Only a try of ours of the server file's size can have left it so (it sets the length first); the
    // base's bytes and earlier tries' fill the rest.
    QStringList sources;
    bool sized = false;
    for (const WriteBackJournal::Mark& mark : attempt.marks) {
        if (!QFileInfo::exists(WriteBackQueue::tryPath(attempt.path, mark)))
            continue;
        sources.append(WriteBackQueue::tryPath(attempt.path, mark));
        sized = sized || mark.size == server.documentSize().value_or(0);
    }
    if (!sized)
        return false;
    if (!keptCopy && QFileInfo::exists(WriteBackQueue::basePath(attempt.path)))
        sources.append(WriteBackQueue::basePath(attempt.path));
    const FetchResult fetched = calls::fetchContents(*m_extension, identifier, request, m_options.fetchTimeout, {});
    QList<quint64> cuts;
    for (const WriteBackJournal::Mark& mark : attempt.marks)
        cuts.append(mark.size);
    // A new file's try sets its length first: what none of its bytes reached yet is zeros.
    if (!attempt.onServer || keptCopy || attempt.triesMadeFile)
        cuts.append(0);
    // An outage while its bytes are read says nothing of whose they are.
    if (!fetched.contents && unread && !(fetched.error && fetched.error->isNoSuchItem()))
        *unread = fetched.error.value_or(calls::timedOut(QStringLiteral("read")));
    const bool ours = fetched.contents && isMixOf(*fetched.contents, sources, cuts);
    if (fetched.contents)
        QFile::remove(*fetched.contents);
    if (ours)
        BKH_LOG_INFO(QStringLiteral("the server's ") + identifier
                     + QStringLiteral(" holds what an earlier try of this save wrote in place: it is finished over it"));
    return ours;
}

void FuseHost::keepBase(const ItemIdentifier& identifier, const WriteBackQueue::Attempt& attempt, const Request& request)
{
    // A link, not a copy: the cached file of a version is replaced whole, never written over.
    const QByteArray kept = QFile::encodeName(WriteBackQueue::basePath(attempt.path));
    struct stat st {};
    int base = -1;
    bool keepCache = false;
    if (::stat(kept.constData(), &st) == 0)
        return;
    if (m_contents.open(identifier, attempt.baseVersion, &base, &keepCache) != 0) {
        // Without the base's bytes a try cut short in place could not be told from a colleague's save.
        if (attempt.baseSize.value_or(0) == 0)
            return;
        const FetchResult fetched = calls::fetchContents(*m_extension, identifier, request, m_options.fetchTimeout, {});
        if (!fetched.contents)
            return;
        if (fetched.item && fetched.item->itemVersion().contentVersion == attempt.baseVersion
            && (!attempt.baseSize || fetched.item->documentSize() == attempt.baseSize))
            ::rename(QFile::encodeName(*fetched.contents).constData(), kept.constData());
        QFile::remove(*fetched.contents);
        return;
    }
    const QByteArray from = QStringLiteral("/proc/self/fd/%1").arg(base).toLatin1();
    ::linkat(AT_FDCWD, from.constData(), AT_FDCWD, kept.constData(), AT_SYMLINK_FOLLOW);
    ::close(base);
}

std::optional<Error> FuseHost::removeHidden(const ItemIdentifier& gone, const Request& request,
                                            const QByteArray& version, bool* kept)
{
    if (!RemovableVersion::any(version)) {
        // The server removes whatever the entry holds: only the version the mount had goes.
        const ItemResult there = calls::item(*m_extension, gone, request, m_options.requestTimeout);
        if (there.error && !there.error->isNoSuchItem())
            return there.error;
        std::optional<Error> unread;
        if (there.item && (there.item->isFolder() || !mayRemove(gone, gone, *there.item, version, request, &unread))) {
            if (unread)
                return unread;
            BKH_LOG_INFO(QStringLiteral("not removed, changed on the server since it was shown: ") + gone);
            m_writeBack.forgetLeftTries(gone);
            showKept(gone, there.item, QStringLiteral("the file was not deleted: it was changed on the server"));
            if (kept)
                *kept = true;
            return std::nullopt;
        }
    }
    const auto removed = calls::deleteItem(*m_extension, gone, {}, request, m_options.requestTimeout);
    if (removed && !removed->isNoSuchItem())
        return removed;
    unlistGone(gone);
    m_writeBack.forgetLeftTries(gone);
    return std::nullopt;
}

bool FuseHost::mayRemove(const ItemIdentifier& identifier, const ItemIdentifier& shown, const Item& server,
                         const QByteArray& version, const Request& request, std::optional<Error>* unread)
{
    const RemovableVersion removable = RemovableVersion::read(version);
    if (removable.heldBy(server))
        return true;
    if (removable.marks.isEmpty())
        return false;
    // A try cut short in place, its date not stamped: told by its bytes, kept where the file's tries are.
    WriteBackQueue::Attempt tries;
    tries.path = m_writeBack.stagingPath(shown);
    // No version the mount had there: the server's file is what a new file's tries made, zeros where none
    // of their bytes reached.
    tries.onServer = !removable.version.isEmpty();
    tries.marks = removable.marks;
    return isOurPartialWrite(identifier, server, tries, request, false, unread);
}

void FuseHost::queueLeftRemovals()
{
    // The names are the mount's paths, where such a removal goes last: no rename moves them meanwhile.
    std::shared_lock moving(m_pathsMoving);
    std::lock_guard leftRemovals(m_leftRemovalsMutex);
    for (const ItemIdentifier& left : m_writeBack.takeLeftNames())
        if (const int failed = m_changes.addRemovalOfOurs(left))
            BKH_LOG_ERROR(QStringLiteral("cannot journal the removal of what tries of ours left at ") + left
                          + QStringLiteral(": errno %1").arg(failed));
}

NamespaceQueue::Outcome FuseHost::removeLeftTries(const NamespaceQueue::Change& change, QString* why)
{
    const ItemIdentifier shown = m_changes.mountPathOf(change.identifier);
    const std::optional<QList<WriteBackJournal::Mark>> marks = m_writeBack.leftTriesAt(shown);
    if (!marks)
        return NamespaceQueue::Outcome::done;
    return removeOurs(change.identifier, *marks, why);
}

NamespaceQueue::Outcome FuseHost::freeForRename(const ItemIdentifier& target, QString* why)
{
    // A stopped upload of ours may still make the file there, or cut what is moved there: wait for it.
    const ItemIdentifier shown = m_changes.mountPathOf(target);
    if (m_writeBack.requestsOpenAt(shown) || m_writeBack.requestsOpenAt(target)) {
        *why = QStringLiteral("a stopped upload's requests are still open at ") + target;
        return NamespaceQueue::Outcome::later;
    }
    // What such tries left there would refuse the move: it goes first, only while it is ours.
    ItemIdentifier leftAt;
    const std::optional<QList<WriteBackJournal::Mark>> marks = m_writeBack.triesAt(shown, &leftAt);
    return marks ? removeOurs(childIdentifier(parentOf(target), nameOf(leftAt)), *marks, why, true) : NamespaceQueue::Outcome::done;
}

NamespaceQueue::Outcome FuseHost::removeOurs(const ItemIdentifier& identifier, const QList<WriteBackJournal::Mark>& marks,
                                             QString* why, bool renamedThere)
{
    const ItemIdentifier shown = m_changes.mountPathOf(identifier);
    const Request request = Request::forProcess(getpid());
    const ItemResult there = calls::item(*m_extension, identifier, request, m_options.requestTimeout);
    if (there.error && there.error->serverUnreachable) {
        *why = there.error->text();
        return NamespaceQueue::Outcome::notSent;
    }
    if (!there.item && there.error && !there.error->isNoSuchItem()) {
        *why = there.error->text();
        return NamespaceQueue::Outcome::refused;
    }
    WriteBackQueue::Attempt tries;
    tries.path = m_writeBack.stagingPath(shown);
    tries.onServer = false;
    tries.marks = marks;
    // A colleague's file there stays.
    std::optional<Error> unread;
    const bool ours = there.item && !there.item->isFolder()
                      && (isBaseOrOurs(*there.item, QByteArray(), std::nullopt, marks)
                          || isOurPartialWrite(identifier, *there.item, tries, request, false, &unread));
    if (unread) {
        *why = unread->text();
        return NamespaceQueue::Outcome::notSent;
    }
    if (ours) {
        if (const auto failed = calls::deleteItem(*m_extension, identifier, {}, request, changeTimeout());
            failed && !failed->isNoSuchItem()) {
            *why = failed->text();
            return failed->serverUnreachable ? NamespaceQueue::Outcome::unreachable : NamespaceQueue::Outcome::refused;
        }
        BKH_LOG_INFO(QStringLiteral("removed what tries of ours left at ") + identifier);
        // A listing may have shown it meanwhile.
        if (!m_listings.local(shown)) {
            m_listings.apply({}, {shown});
            if (const auto ino = m_nodes.inoOf(parentOf(shown)))
                m_invalidations.entry(*ino, nameOf(shown));
        }
    }
    // Nothing there yet: a server entry's tries at the mount's name are those of the item being renamed
    // there (they moved with it on the mount), and stay known for what it brings.
    m_writeBack.forgetLeftTries(shown, renamedThere && !there.item);
    return NamespaceQueue::Outcome::done;
}

void FuseHost::tellUnsent(const ItemIdentifier& identifier, const QString& why)
{
    if (m_extension)
        m_extension->reportWriteBackFailure(identifier, why);
}

bool FuseHost::hasPendingWriteBack(const ItemIdentifier& identifier) const
{
    return m_writeBack.hasEntry(identifier);
}

bool FuseHost::hasUnsentChanges(const ItemIdentifier& identifier) const
{
    return m_writeBack.hasUnsentChanges(identifier);
}

int FuseHost::pendingWriteBacks() const
{
    return m_writeBack.pending();
}

void FuseHost::retryWriteBacksNow()
{
    m_writeBack.retryNow();
    m_changes.retryNow();
}

int FuseHost::writeBackAll(milliseconds limit)
{
    const auto until = steady_clock::now() + limit;
    // A silent server answers none of it: what waits stays journaled for the next start.
    const auto silent = [this] { return m_listings.serverSilent(); };
    const int saves = m_writeBack.sendAll(limit, silent);
    return saves + m_changes.sendAll(std::max(milliseconds(0), duration_cast<milliseconds>(until - steady_clock::now())), silent);
}

} // namespace fp
