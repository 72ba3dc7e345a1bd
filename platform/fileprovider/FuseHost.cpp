// The host's life: the cache folders, mounting and unmounting.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/FuseLoop.h"
#include "platform/core/Log.h"
#include "platform/core/network/HttpSession.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <fuse_lowlevel.h>

#include <cerrno>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fp {

namespace {

/// A host killed while mounted leaves its mount behind, answering ENOTCONN to everything: it goes
/// before a new mount can take the folder. statfs is asked, as the kernel answers stat from its cache
/// for a moment after the host died.
void clearDeadMount(const QString& mountPoint)
{
    struct statfs st {};
    const QByteArray path = QFile::encodeName(mountPoint);
    if (::statfs(path.constData(), &st) == 0 || errno != ENOTCONN)
        return;
    BKH_LOG_WARNING(QStringLiteral("unmounting what a host that ended without unmounting left at ") + mountPoint);
    if (::umount2(path.constData(), MNT_DETACH) != 0)
        QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), mountPoint});
}

/// A time the host's environment sets (tests), or `fallback`.
std::chrono::milliseconds environmentMs(const char* name, std::chrono::milliseconds fallback)
{
    bool ok = false;
    const qint64 value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? std::chrono::milliseconds(value) : fallback;
}

WriteBackQueue::Options writeBackOptions(const FuseHost::Options& options, ContentStore& contents, ListingStore& listings)
{
    WriteBackQueue::Options queue;
    queue.stagingFolder = options.cacheDirectory + QStringLiteral("/staging");
    queue.journalFolder = options.cacheDirectory + QStringLiteral("/journal");
    queue.maxWriteBacks = options.maxWriteBacks;
    queue.quietPeriod = options.quietPeriod;
    queue.quietLongest = options.quietLongest;
    // Tests shorten the back-off through the host's environment, so that a long outage takes seconds.
    queue.retryFirst = environmentMs("BKH_WRITEBACK_RETRY_FIRST_MS", options.retryFirst);
    queue.retryLongest = environmentMs("BKH_WRITEBACK_RETRY_LONGEST_MS", options.retryLongest);
    queue.giveUpAfter = options.giveUpAfter;
    queue.attemptLongest = options.fetchTimeout;
    // Tests ask the drive host for it through its environment.
    queue.checkInvariants = options.checkInvariants || qEnvironmentVariableIsSet("BKH_CHECK_WRITEBACK");
    // A file with a local copy keeps its cached contents: the copy may be dropped for them.
    queue.onStaged = [&contents](const ItemIdentifier& identifier, bool staged) {
        if (staged)
            contents.pin(identifier);
        else
            contents.unpin(identifier);
    };
    // Our zeros a stopped try left there are no colleague's file to show before their removal decides.
    queue.onLeft = [&listings](const ItemIdentifier& identifier, bool left, const QList<quint64>& sizes) {
        listings.holdLeft(identifier, left, sizes);
    };
    return queue;
}

NamespaceQueue::Options namespaceOptions(const FuseHost::Options& options, const WriteBackQueue::Options& writeBack,
                                         const WriteBackQueue& saves)
{
    NamespaceQueue::Options queue;
    queue.journalFolder = writeBack.journalFolder + QStringLiteral("/names");
    queue.retryFirst = writeBack.retryFirst;
    queue.retryLongest = writeBack.retryLongest;
    queue.giveUpAfter = writeBack.giveUpAfter;
    queue.checkInvariants = writeBack.checkInvariants;
    queue.maxSending = options.maxWriteBacks;
    // As the saves: what a program changes goes once it pauses, and a file written counts as a change.
    queue.changesPause = writeBack.writingPause;
    queue.quietLongest = writeBack.quietLongest;
    queue.lastWrite = [&saves] { return saves.lastWrite(); };
    return queue;
}

// The listings are written for the next start once changes pause, and at least every keptLongest while
// they go on: a kill loses what changed since.
constexpr std::chrono::milliseconds keptDelay{1000};
constexpr std::chrono::milliseconds keptLongest{5000};

ListingStore::Options listingOptions(const FuseHost::Options& options)
{
    bool ok = false;
    const qint64 window = qEnvironmentVariableIntValue("BKH_ATTRIBUTE_WINDOW_MS", &ok);
    bool waitSet = false;
    const qint64 wait = qEnvironmentVariableIntValue("BKH_LISTING_WAIT_MS", &waitSet);
    return {ok && window >= 0 ? std::chrono::milliseconds(window) : options.listingLifetime,
            options.listingRetryAfterFailure, options.requestTimeout,
            waitSet && wait >= 0 ? std::chrono::milliseconds(wait) : options.listingWait};
}

} // namespace

FuseHost::FuseHost(Options options)
    : m_options(std::move(options))
    , m_programsPause(environmentMs("BKH_PROGRAMS_PAUSE_MS", m_options.programsPause))
    , m_kept(m_options.cacheDirectory + QStringLiteral("/kept-listings"), keptDelay, keptLongest)
    , m_listings(listingOptions(m_options), m_nodes, m_invalidations)
    , m_contents(m_options.cacheDirectory + QStringLiteral("/contents"), m_options.cacheLimitBytes)
    , m_writeBack(writeBackOptions(m_options, m_contents, m_listings))
    , m_changes(namespaceOptions(m_options, writeBackOptions(m_options, m_contents, m_listings), m_writeBack))
    , m_folderUse(m_options.folderIdleAfter)
{
    m_fetchEnds->contents = &m_contents;
    m_fetchEnds->changes = &m_changes;
    // Tests ask every owner to check itself after each change, as the write-back queue does.
    const bool checking = m_options.checkInvariants || qEnvironmentVariableIsSet("BKH_CHECK_WRITEBACK");
    m_nodes.setChecking(checking);
    m_contents.setChecking(checking);
    m_listings.setChecking(checking);
    m_contents.setLater([this](std::function<void()> job) { m_writeBack.later(std::move(job)); });
    m_listings.setOnChange([this] { m_kept.changed(); });
    m_contents.setOnChange([this] { m_kept.changed(); });
}

FuseHost::~FuseHost()
{
    unmount();
    std::lock_guard lock(m_fetchEnds->mutex);
    m_fetchEnds->contents = nullptr;
    m_fetchEnds->changes = nullptr;
}

QString FuseHost::temporaryDirectory() const
{
    return m_options.cacheDirectory + QStringLiteral("/tmp");
}

void FuseHost::setOnLoopEnded(std::function<void()> onEnded)
{
    m_onLoopEnded = std::move(onEnded);
}

bool FuseHost::mount(std::shared_ptr<ReplicatedExtension> extension, QString* error)
{
    if (m_mounted.load()) {
        *error = QStringLiteral("already mounted");
        return false;
    }
    clearDeadMount(m_options.mountPoint);
    QDir().mkpath(m_options.mountPoint);
    for (const QString& folder : {QStringLiteral("/contents"), QStringLiteral("/staging"), QStringLiteral("/tmp")}) {
        if (!QDir().mkpath(m_options.cacheDirectory + folder)) {
            *error = QStringLiteral("cannot make the cache folder ") + m_options.cacheDirectory + folder;
            return false;
        }
        QFile::setPermissions(m_options.cacheDirectory + folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                     | QFileDevice::ExeOwner);
    }
    // What a run before listed and fetched for this session: shown again, and used while the server
    // cannot be asked. Files it left that no table knows would only take room.
    const std::pair<QString, QString> owner = extension->sessionOwner();
    std::optional<KeptState::State> kept = m_kept.read();
    // The same session as the journals judge theirs: the server's address however spelled, the same user.
    if (kept && (WriteBackQueue::normalServer(kept->owner.first) != WriteBackQueue::normalServer(owner.first)
                 || kept->owner.second != owner.second))
        kept.reset();
    if (!m_writeBack.openJournal() || !m_changes.open()) {
        *error = QStringLiteral("cannot make the journal folder ") + m_writeBack.journalFolder();
        return false;
    }
    m_extension = std::move(extension);
    m_stopping = false;
    m_listings.setExtension(m_extension);
    m_listings.setServerPath([this](const ItemIdentifier& shown) { return m_changes.serverPathOf(shown); },
                             [this](const ItemIdentifier& shown) { settleRenames(shown); },
                             [this](const ItemIdentifier& shown) { return m_changes.renameInFlight(shown); });
    m_writeBack.setSessionOwner(m_extension->sessionOwner());

    const ItemResult root = calls::item(*m_extension, rootContainer, Request::forProcess(getpid()), m_options.requestTimeout);
    if (!root.item) {
        *error = QStringLiteral("the extension has no root item");
        return false;
    }
    m_nodes.setRoot(rootContainer, root.item);

    const QByteArray fsname = QByteArrayLiteral("-ofsname=brackenhold,subtype=brackenhold");
    char arg0[] = "BKHFileProvider";
    std::vector<char*> argv{arg0, const_cast<char*>(fsname.constData())};
    fuse_args args = FUSE_ARGS_INIT(int(argv.size()), argv.data());
    m_session = fuse_session_new(&args, operations(), sizeof(fuse_lowlevel_ops), this);
    fuse_opt_free_args(&args);
    if (!m_session) {
        *error = QStringLiteral("fuse_session_new failed");
        return false;
    }
    if (fuse_session_mount(m_session, QFile::encodeName(m_options.mountPoint).constData()) != 0) {
        fuse_session_destroy(m_session);
        m_session = nullptr;
        *error = QStringLiteral("cannot mount at ") + m_options.mountPoint;
        return false;
    }
    m_mounted.store(true);
    // A kill -9 must leave a mount that can be cleared, whatever the host's threads were waiting for.
    if (!m_watchdog.start(m_options.mountPoint))
        BKH_LOG_WARNING(QStringLiteral("a kill of this host may leave its mount hanging: no watch on ") + m_options.mountPoint);
    m_invalidations.start(m_session);
    m_stopSweeps = false;
    m_sweepThread = std::thread([this] { sweepLoop(); });
    // Saves a killed or stopped host left behind go first.
    QList<WriteBackQueue::Replayed> removeInstead;
    for (const WriteBackQueue::Replayed& replayed :
         m_writeBack.replay([this](const ItemIdentifier& identifier, const QString& why) { tellUnsent(identifier, why); })) {
        if (replayed.removeInstead) {
            removeInstead.append(replayed);
            continue;
        }
        if (!replayed.onServer)
            m_listings.addLocal(replayed.identifier, m_writeBack.stagingPath(replayed.identifier), true);
        for (const ItemIdentifier& gone : replayed.removeAfter)
            m_listings.hide(gone);
    }
    // Removals made after those saves: a save of a removed file was left only by a kill in between.
    const QList<NamespaceQueue::Change> replayedChanges = m_changes.replay(m_extension->sessionOwner());
    // Kept at the server's paths: shown where the renames still queued put them, however long before
    // or after them it was written. Before anything is listed or fetched.
    if (kept) {
        kept = KeptState::at(std::move(*kept), [this](const ItemIdentifier& path) { return m_changes.mountPathOf(path); });
        m_listings.restoreKept(kept->listings);
        for (const auto& [folder, items] : kept->listings)
            m_folderUse.listed(folder);
    }
    m_contents.adopt(kept ? kept->contents : QList<KeptState::Contents>{});
    kept.reset();
    QHash<ItemIdentifier, bool> shownByReplay;
    for (const NamespaceQueue::Change& change : replayedChanges) {
        if (change.kind == NamespaceQueue::Kind::makeFolder) {
            m_listings.addLocalFolder(change.identifier, change.made);
            shownByReplay.insert(change.identifier, true);
            continue;
        }
        if (change.kind == NamespaceQueue::Kind::rename) {
            showReplayedRename(change, &shownByReplay);
            continue;
        }
        // Not the user's removal: nothing the mount shows goes with it.
        if (change.leftTries)
            continue;
        // Shown from the queue while it waits (applyStaged()).
        if (change.kind == NamespaceQueue::Kind::setDate)
            continue;
        // Where the mount shows it: a rename queued after it moved it there. A new item that took its
        // name after it stays, in its place.
        const ItemIdentifier shown = m_changes.mountPathOf(change.identifier);
        if (!change.reused) {
            m_writeBack.discard(shown);
            m_listings.dropLocal(shown);
        }
        m_listings.hide(shown);
        if (change.reused)
            m_listings.replaceHidden(shown);
    }
    // What is made where a queued rename moves an item away is a new item in its place.
    for (const NamespaceQueue::Change& change : replayedChanges)
        if (change.kind == NamespaceQueue::Kind::rename)
            for (const ItemIdentifier& left : {change.identifier, listedSourceOf(change.identifier)})
                if (m_listings.local(left))
                    m_listings.replaceHidden(left);
    for (const WriteBackQueue::Replayed& instead : removeInstead) {
        const ItemIdentifier& gone = instead.identifier;
        if (m_writeBack.isStaged(gone) || m_changes.queued(gone))
            continue;
        if (const int failed = m_changes.add(NamespaceQueue::Kind::removeFile, gone, instead.version)) {
            BKH_LOG_ERROR(QStringLiteral("cannot journal the removal of ") + gone + QStringLiteral(": errno %1").arg(failed));
        } else {
            // Queued after every replayed change: a file a waiting rename shows there goes with it.
            m_listings.dropLocal(gone);
            m_listings.hide(gone);
        }
    }
    // What tries of ours a killed host left at names their files had left: the saves' journal knows them,
    // and a removal replayed just now may have them already.
    queueLeftRemovals();
    m_changes.start(
        [this](const NamespaceQueue::Change& change, QString* why) {
            NamespaceQueue::Outcome outcome = sendChange(change, why);
            // Cut short by the stop: it goes again at the next start.
            if (m_stopping.load() && outcome != NamespaceQueue::Outcome::done && outcome != NamespaceQueue::Outcome::kept)
                outcome = NamespaceQueue::Outcome::unreachable;
            if (outcome != NamespaceQueue::Outcome::later) {
                m_serverSilent = outcome == NamespaceQueue::Outcome::unreachable || outcome == NamespaceQueue::Outcome::notSent;
                if (!m_serverSilent.load())
                    m_listings.serverAnswered();
            }
            return outcome;
        },
        [this](const NamespaceQueue::Change& change, const QString& why) { changeNotSent(change, why); },
        [this](const NamespaceQueue::Change& change) { changeLanded(change); });
    m_kept.start([this, owner] {
        // The renames after the listings: a rename queued meanwhile is one the listings may show already,
        // one sent meanwhile is on the server's paths.
        KeptState::State state{owner, m_listings.keptListings(), m_contents.kept()};
        return KeptState::at(std::move(state), m_changes.serverPaths());
    });
    m_writeBack.start([this](const ItemIdentifier& identifier,
                             const WriteBackQueue::Attempt& attempt) { sendStaged(identifier, attempt); },
                      [this](const ItemIdentifier& identifier, const QString& why) { tellUnsent(identifier, why); },
                      [this] { queueLeftRemovals(); });
    {
        std::lock_guard lock(m_fetchEnds->mutex);
        m_fetchEnds->listings = &m_listings;
    }
    m_loop = std::thread([this] {
        FuseLoop(m_session, m_options.maxThreads, &m_lastRequestNs).run();
        const bool wasMounted = m_mounted.exchange(false);
        if (wasMounted)
            BKH_LOG_INFO(QStringLiteral("unmounted from outside: ") + m_options.mountPoint);
        if (m_onLoopEnded)
            m_onLoopEnded();
    });
    BKH_LOG_INFO(QStringLiteral("mounted at ") + m_options.mountPoint);
    return true;
}

void FuseHost::unmount()
{
    if (!m_session)
        return;
    {
        std::lock_guard lock(m_fetchEnds->mutex);
        m_fetchEnds->listings = nullptr;
    }
    // A server that holds requests keeps the stop no longer than a listing's refresh would wait: then what
    // is still asked is cancelled, again until the stop is done. What that leaves stays journaled.
    m_stopping = true;
    std::mutex cancelling;
    std::condition_variable stopEnded;
    bool stopped = false;
    std::thread canceller([&] {
        std::unique_lock lock(cancelling);
        std::chrono::milliseconds wait = m_listings.serverSilent() ? std::chrono::milliseconds(0) : m_listings.listingWait();
        bool told = false;
        while (!stopEnded.wait_for(lock, wait, [&] { return stopped; })) {
            if (!std::exchange(told, true))
                BKH_LOG_WARNING(QStringLiteral("the server holds requests: those still asked at the stop are cancelled"));
            platform::HttpSession::shared().cancelAll();
            wait = std::chrono::milliseconds(100);
        }
    });
    const auto stopCancelling = [&] {
        {
            std::lock_guard lock(cancelling);
            stopped = true;
        }
        stopEnded.notify_all();
        canceller.join();
    };
    if (m_mounted.exchange(false)) {
        fuse_session_exit(m_session);
        fuse_session_unmount(m_session);
    }
    if (m_loop.joinable())
        m_loop.join();
    m_readAhead.drain();
    m_readBehind.drain();
    m_listings.drainBehind();
    {
        std::lock_guard lock(m_sweepMutex);
        m_stopSweeps = true;
    }
    m_sweepCondition.notify_all();
    if (m_sweepThread.joinable())
        m_sweepThread.join();
    m_invalidations.stop();
    m_watchdog.stop();
    m_writeBack.stop();
    m_changes.stop();
    m_kept.stop(true);
    stopCancelling();
    if (const int removals = m_changes.pending())
        BKH_LOG_WARNING(QStringLiteral("%1 name changes not yet on the server stay in the journal for the next start").arg(removals));
    if (const int pending = pendingWriteBacks())
        BKH_LOG_WARNING(QStringLiteral("%1 saves not yet on the server stay in the journal (%2) for the next start")
                            .arg(pending)
                            .arg(m_writeBack.journalFolder()));
    fuse_session_unmount(m_session);
    fuse_session_destroy(m_session);
    m_session = nullptr;
    if (m_extension)
        m_extension->invalidate();
    BKH_LOG_INFO(QStringLiteral("unmounted %1 after %2 look-ups; %3 listing entries copied")
                     .arg(m_options.mountPoint)
                     .arg(m_lookups.load())
                     .arg(m_listings.entriesCopied()));
}

} // namespace fp
