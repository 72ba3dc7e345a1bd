// The write-back queue: saves closed on the mount go to the server in the background, a few at a
// time, from snapshots no handle writes to; failures are retried with back-off; the journal keeps
// every pending save across a kill or a restart.
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/TemplateItem.h"
#include "platform/core/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fp {

using namespace std::chrono;

WriteBackJournal::Record FuseHost::recordOf(const ItemIdentifier& identifier, const Staged& staged) const
{
    WriteBackJournal::Record record;
    record.key = QFileInfo(staged.path).fileName();
    record.identifier = identifier;
    record.kind = staged.onServer ? WriteBackJournal::Kind::modify : WriteBackJournal::Kind::create;
    record.changeCount = staged.changes->generation.load();
    record.baseVersion = staged.baseVersion;
    record.removeAfter = staged.removeAfter;
    record.server = m_sessionOwner.first;
    record.user = m_sessionOwner.second;
    return record;
}

int FuseHost::commitStaged(const ItemIdentifier& identifier, bool durable)
{
    const std::shared_ptr<std::mutex> load = contentLock(identifier);
    std::lock_guard loading(*load);
    WriteBackJournal::Record record;
    {
        std::lock_guard lock(m_contentsMutex);
        const auto found = m_staged.find(identifier);
        if (found == m_staged.end() || found->refused)
            return found == m_staged.end() ? 0 : EFBIG;
        if (!found->dirty()) {
            // Nothing new since the last record: only its durability may be asked for.
            return durable && found->journaled ? (m_journal.sync(QFileInfo(found->path).fileName()) ? 0 : EIO) : 0;
        }
        record = recordOf(identifier, *found);
        if (found->journaled == record.changeCount && !durable) {
            queueLocked(*found, false);
            return 0;
        }
    }
    if (!m_journal.write(record, durable))
        return EIO;
    std::lock_guard lock(m_contentsMutex);
    const auto found = m_staged.find(identifier);
    if (found != m_staged.end()) {
        found->journaled = std::max(found->journaled, record.changeCount);
        queueLocked(*found, false);
    }
    return 0;
}

void FuseHost::queueLocked(Staged& staged, bool now)
{
    if (staged.refused)
        return;
    if (!staged.queued) {
        staged.queued = true;
        staged.due = steady_clock::now();
    } else if (now) {
        staged.due = steady_clock::now();
    }
    m_writeBackCondition.notify_all();
}

void FuseHost::startWriteBack()
{
    {
        std::lock_guard lock(m_contentsMutex);
        m_stopWriteBack = false;
    }
    for (int i = 0; i < m_options.maxWriteBacks; ++i)
        m_writeBackThreads.emplace_back([this] { writeBackLoop(); });
}

void FuseHost::stopWriteBack()
{
    {
        std::lock_guard lock(m_contentsMutex);
        m_stopWriteBack = true;
        for (Staged& staged : m_staged)
            if (staged.attempt)
                staged.attempt->cancel();
    }
    m_writeBackCondition.notify_all();
    for (std::thread& thread : m_writeBackThreads)
        thread.join();
    m_writeBackThreads.clear();
}

void FuseHost::writeBackLoop()
{
    std::unique_lock lock(m_contentsMutex);
    while (!m_stopWriteBack) {
        const auto now = steady_clock::now();
        std::optional<steady_clock::time_point> next;
        ItemIdentifier chosen;
        for (auto it = m_staged.begin(); it != m_staged.end(); ++it) {
            Staged& staged = it.value();
            if (!staged.queued || staged.inFlight || staged.held > 0)
                continue;
            if (staged.due <= now) {
                chosen = it.key();
                staged.inFlight = true;
                staged.queued = false;
                break;
            }
            if (!next || staged.due < *next)
                next = staged.due;
        }
        if (chosen.isEmpty()) {
            if (next)
                m_writeBackCondition.wait_until(lock, *next);
            else
                m_writeBackCondition.wait(lock);
            continue;
        }
        lock.unlock();
        sendStaged(chosen);
        lock.lock();
    }
}

void FuseHost::sendStaged(const ItemIdentifier& identifier)
{
    const Request request = Request::forProcess(getpid());
    const std::shared_ptr<std::mutex> load = contentLock(identifier);
    QString snapshot;
    quint64 generation = 0;
    bool onServer = true;
    bool checkVersion = false;
    QByteArray baseVersion;
    QList<ItemIdentifier> removeAfter;
    ItemPtr known;
    {
        std::lock_guard loading(*load);
        std::shared_ptr<StagedChanges> changes;
        QString path;
        {
            std::lock_guard lock(m_contentsMutex);
            const auto found = m_staged.find(identifier);
            if (found == m_staged.end())
                return;
            if (!found->dirty() || found->refused) {
                found->inFlight = false;
                m_writeBackCondition.notify_all();
                return;
            }
            changes = found->changes;
            path = found->path;
            onServer = found->onServer;
            checkVersion = found->checkVersion;
            baseVersion = found->baseVersion;
            removeAfter = found->removeAfter;
        }
        // The upload reads a copy no handle writes to: writes after this point go into the next one.
        snapshot = path + QStringLiteral(".sent");
        std::unique_lock gate(changes->gate);
        generation = changes->generation.load();
        if (!snapshotOf(path, snapshot)) {
            BKH_LOG_ERROR(QStringLiteral("write-back of ") + identifier + QStringLiteral(" could not take a snapshot"));
            snapshot.clear();
        }
    }
    if (const auto ino = inoOf(identifier))
        if (const auto current = node(*ino))
            known = current->item;

    std::optional<Error> failure;
    bool keptBoth = false;
    bool sent = false;   // an upload was tried: the server may hold some of it
    const auto started = [this, identifier](const std::shared_ptr<Progress>& attempt) {
        std::lock_guard lock(m_contentsMutex);
        const auto found = m_staged.find(identifier);
        if (found != m_staged.end())
            found->attempt = attempt;
        if (m_stopWriteBack)
            attempt->cancel();
    };
    if (snapshot.isEmpty()) {
        failure = Error::posix(EIO);
    } else {
        // A save sent again (after a failure or a restart) must not overwrite what a colleague saved
        // meanwhile: it goes up beside it.
        struct stat st {};
        ::stat(QFile::encodeName(snapshot).constData(), &st);
        if (checkVersion && onServer) {
            const ItemResult current = calls::item(*m_extension, identifier, request, m_options.requestTimeout);
            // An upload of ours that ended just before a kill left the server file with this copy's
            // size and date: that is no colleague's save.
            const auto ours = [&](const Item& item) {
                const auto date = item.contentModificationDate();
                return item.documentSize() == quint64(st.st_size) && date && date->toSecsSinceEpoch() == st.st_mtim.tv_sec;
            };
            if (current.item && !(current.item->itemVersion().contentVersion == baseVersion) && !ours(*current.item)) {
                keptBoth = true;
                known = current.item;
            } else if (current.error && !current.error->isNoSuchItem()) {
                failure = current.error;
            }
        }
        auto changed = known ? TemplateItem::of(*known) : std::make_shared<TemplateItem>();
        changed->identifier = identifier;
        changed->parent = parentOf(identifier);
        changed->name = nameOf(identifier);
        changed->type = contentTypeItem;
        changed->size = quint64(st.st_size);
        changed->modified = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec, Qt::UTC);
        if (!failure) {
            const calls::ChangeResult done =
                onServer ? calls::modifyItem(*m_extension, changed, ItemField::contents | ItemField::contentModificationDate,
                                             snapshot, request, m_options.fetchTimeout,
                                             keptBoth ? ModifyItemOptions(ModifyItemOption::keepBoth) : ModifyItemOptions(0), started)
                         : calls::createItem(*m_extension, changed, ItemField::contents | ItemField::filename, snapshot,
                                             request, m_options.fetchTimeout, started);
            failure = done.error;
            sent = true;
        }
        ::unlink(QFile::encodeName(snapshot).constData());
    }

    bool cancelled = false;
    {
        std::lock_guard lock(m_contentsMutex);
        const auto found = m_staged.find(identifier);
        if (found != m_staged.end()) {
            cancelled = found->attempt && found->attempt->isCancelled();
            found->attempt.reset();
        }
    }
    // A file renamed over another: its own entry goes once its bytes are in the target, unless a new
    // file of that name took its place meanwhile (and overwrites it).
    for (const ItemIdentifier& gone : removeAfter) {
        if (failure)
            break;
        bool stillDue = false;
        {
            std::lock_guard lock(m_contentsMutex);
            const auto found = m_staged.constFind(identifier);
            stillDue = found != m_staged.constEnd() && found->removeAfter.contains(gone);
        }
        if (stillDue)
            failure = removeHidden(gone, request);
    }
    // After a success the server's version is the new base. After a failed upload too: a part of it
    // may have reached the file, and the next try must not take our own traces for a colleague's save.
    ItemPtr fresh;
    if ((!failure || sent) && !keptBoth) {
        const ItemResult current = calls::item(*m_extension, identifier, request, m_options.requestTimeout);
        fresh = current.item;
    }
    finishAttempt(identifier, generation, failure, cancelled, keptBoth, fresh);
}

void FuseHost::finishAttempt(const ItemIdentifier& identifier, quint64 generation, const std::optional<Error>& failure,
                             bool cancelled, bool keptBoth, const ItemPtr& fresh)
{
    const std::shared_ptr<std::mutex> load = contentLock(identifier);
    std::unique_lock loading(*load);
    std::unique_lock lock(m_contentsMutex);
    const auto found = m_staged.find(identifier);
    if (found == m_staged.end()) {
        m_writeBackCondition.notify_all();
        return;
    }
    Staged& staged = *found;
    if (failure && fresh) {
        // Whatever the failed or stopped try left on the server is ours: a new file may be there now.
        staged.baseVersion = fresh->itemVersion().contentVersion;
        staged.onServer = true;
    }
    if (failure) {
        staged.inFlight = false;
        if (cancelled) {
            BKH_LOG_INFO(QStringLiteral("write-back of ") + identifier + QStringLiteral(" stopped; queued again"));
            staged.queued = true;
            staged.due = steady_clock::now();
        } else {
            staged.backoff = staged.backoff.count() ? std::min(staged.backoff * 2, m_options.retryLongest)
                                                    : m_options.retryFirst;
            staged.checkVersion = true;
            staged.queued = true;
            staged.due = steady_clock::now() + staged.backoff;
            BKH_LOG_ERROR(QStringLiteral("write-back of ") + identifier + QStringLiteral(" failed (") + failure->text()
                          + QStringLiteral("); next try in %1 s").arg(duration_cast<seconds>(staged.backoff).count()));
        }
        m_writeBackCondition.notify_all();
        return;
    }
    staged.backoff = {};
    staged.checkVersion = false;
    staged.removeAfter.clear();
    staged.sent = std::max(staged.sent, generation);
    if (keptBoth) {
        // The server's newer copy stays what the mount shows; the save lives on beside it.
        BKH_LOG_INFO(QStringLiteral("write-back of ") + identifier
                     + QStringLiteral(" went up as a second copy: the server's file changed since it was opened"));
        staged.sent = staged.changes->generation.load();
        staged.discard = true;
    } else {
        staged.onServer = true;
        if (fresh)
            staged.baseVersion = fresh->itemVersion().contentVersion;
        BKH_LOG_INFO(QStringLiteral("written back ") + identifier);
    }
    const bool clean = !staged.dirty();
    if (clean)
        m_journal.remove(QFileInfo(staged.path).fileName());
    else
        queueLocked(staged, true);
    lock.unlock();
    loading.unlock();
    // Still in flight until the listings show the server's entry: a rename or a delete waiting for the
    // file must not come between and see that entry put back after it.
    if (fresh)
        forgetLocalItem(identifier, fresh);
    {
        std::lock_guard relock(m_contentsMutex);
        if (const auto current = m_staged.find(identifier); current != m_staged.end())
            current->inFlight = false;
        m_writeBackCondition.notify_all();
    }
    if (keptBoth)
        signalEnumerator(parentOf(identifier));
    if (clean)
        finishStaged(identifier);
}

void FuseHost::holdWriteBack(const ItemIdentifier& identifier)
{
    std::unique_lock lock(m_contentsMutex);
    const auto found = m_staged.find(identifier);
    if (found == m_staged.end())
        return;
    // An attempt in flight ends first: one stopped half-way might still land after the rename.
    found->held += 1;
    m_writeBackCondition.wait(lock, [&] {
        const auto current = m_staged.constFind(identifier);
        return current == m_staged.constEnd() || !current->inFlight;
    });
}

void FuseHost::releaseWriteBack(const ItemIdentifier& identifier)
{
    std::lock_guard lock(m_contentsMutex);
    const auto found = m_staged.find(identifier);
    if (found == m_staged.end())
        return;
    found->held = std::max(0, found->held - 1);
    if (found->dirty())
        queueLocked(*found, true);
}

bool FuseHost::hasPendingWriteBack(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_contentsMutex);
    const auto found = m_staged.constFind(identifier);
    return found != m_staged.constEnd();
}

std::optional<Error> FuseHost::removeHidden(const ItemIdentifier& gone, const Request& request)
{
    const auto removed = calls::deleteItem(*m_extension, gone, {}, request, m_options.requestTimeout);
    if (removed && !removed->isNoSuchItem())
        return removed;
    // Unlisted before it is no longer hidden: no look-up may find it in between.
    applyChanges({}, {gone}, {});
    std::lock_guard lock(m_listingsMutex);
    m_hiddenItems.remove(gone);
    return std::nullopt;
}

bool FuseHost::hasUnsentChanges(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_contentsMutex);
    const auto found = m_staged.constFind(identifier);
    return found != m_staged.constEnd() && found->dirty() && !found->refused;
}

int FuseHost::pendingWriteBacks() const
{
    std::lock_guard lock(m_contentsMutex);
    int pending = 0;
    for (const Staged& staged : m_staged)
        if (staged.dirty() && !staged.refused)
            ++pending;
    return pending;
}

void FuseHost::retryWriteBacksNow()
{
    std::lock_guard lock(m_contentsMutex);
    for (Staged& staged : m_staged)
        if (staged.dirty() && !staged.inFlight)
            queueLocked(staged, true);
}

int FuseHost::writeBackAll(milliseconds limit)
{
    retryWriteBacksNow();
    const auto deadline = steady_clock::now() + limit;
    std::unique_lock lock(m_contentsMutex);
    const auto pending = [this] {
        int count = 0;
        for (const Staged& staged : m_staged)
            if (staged.dirty() && !staged.refused && !(staged.queued && staged.due > steady_clock::now() && !staged.inFlight
                                                        && staged.backoff.count()))
                ++count;
        return count;
    };
    m_writeBackCondition.wait_until(lock, deadline, [&] { return pending() == 0 || m_writeBackThreads.empty(); });
    lock.unlock();
    return pendingWriteBacks();
}

void FuseHost::replayJournal()
{
    const QList<WriteBackJournal::Record> records = m_journal.load();
    int replayed = 0;
    for (const WriteBackJournal::Record& record : records) {
        const QString staged = m_options.cacheDirectory + QStringLiteral("/staging/") + record.key;
        if (!QFile::exists(staged)) {
            BKH_LOG_ERROR(QStringLiteral("journal record without its copy, dropped: ") + record.identifier);
            m_journal.remove(record.key);
            continue;
        }
        if (record.server != m_sessionOwner.first || record.user != m_sessionOwner.second) {
            keepUnsent(record, staged);
            continue;
        }
        std::lock_guard lock(m_contentsMutex);
        Staged& entry = m_staged[record.identifier];
        entry.path = staged;
        entry.changes->generation.store(record.changeCount);
        entry.sent = 0;
        entry.journaled = record.changeCount;
        entry.onServer = record.kind == WriteBackJournal::Kind::modify;
        entry.baseVersion = record.baseVersion;
        entry.removeAfter = record.removeAfter;
        entry.checkVersion = true;
        if (entry.changes->generation.load() == entry.sent)
            entry.changes->generation.fetch_add(1);
        queueLocked(entry, true);
        ++replayed;
        if (!entry.onServer)
            addLocalItem(record.identifier, staged);
        std::lock_guard listings(m_listingsMutex);
        for (const ItemIdentifier& gone : record.removeAfter)
            m_hiddenItems.insert(gone);
    }
    if (replayed)
        BKH_LOG_INFO(QStringLiteral("%1 saves from the journal queued again").arg(replayed));
}

QString FuseHost::unsentFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QStringLiteral("/brackenhold/Unsent files");
}

void FuseHost::keepUnsent(const WriteBackJournal::Record& record, const QString& staged)
{
    // Another user's or another server's save: never sent with this session, never deleted.
    const QString folder = unsentFolder();
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    const QString name = nameOf(record.identifier);
    QString target = folder + QLatin1Char('/') + name;
    for (int n = 2; QFile::exists(target); ++n) {
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        target = folder + QLatin1Char('/')
                 + (dot > 0 ? name.left(dot) + QStringLiteral(" (%1)").arg(n) + name.mid(dot)
                            : name + QStringLiteral(" (%1)").arg(n));
    }
    const bool moved = ::rename(QFile::encodeName(staged).constData(), QFile::encodeName(target).constData()) == 0
                       || copyFile(staged, target);
    if (!moved) {
        BKH_LOG_ERROR(QStringLiteral("cannot move an unsent save to ") + folder + QStringLiteral("; left in the journal"));
        return;
    }
    ::unlink(QFile::encodeName(staged).constData());
    m_journal.remove(record.key);
    BKH_LOG_WARNING(QStringLiteral("a save of ") + record.identifier + QStringLiteral(" for ") + record.user
                    + QStringLiteral(" on ") + record.server + QStringLiteral(" was not sent; moved to ") + target);
}

} // namespace fp
