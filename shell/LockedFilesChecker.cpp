/*
 * Scans editors' open files on a worker queue and turns the findings into server locks. check()
 * admits one run at a time; runCheck() works on copies of the scanner and editor list, updates
 * m_locked editor by editor and publishes the paths. Results go back to the main thread, where
 * they are dropped if the checker has been destroyed. m_mutex guards the editors, the scanner and
 * m_locked, and is not held during scans or server requests.
 */
#include "shell/LockedFilesChecker.h"

#include "common/BKHAPIClient.h"
#include "common/BKHRemoteFS.h"
#include "common/Preferences.h"
#include "common/ServerAPI.h"
#include "platform/core/Log.h"
#include "platform/core/MainThread.h"

LockedFilesChecker::LockedFilesChecker(QList<EditorRow> editors, std::shared_ptr<OpenFilesScanner> scanner)
    : m_editors(std::move(editors))
    , m_scanner(std::move(scanner))
{
}

LockedFilesChecker::~LockedFilesChecker()
{
    // Callbacks already posted now find nothing to lock and return. m_queue is declared last and
    // so destroyed first, while the members a running check uses still exist.
    m_alive.reset();
    // The queue's destructor lets a running check end first.
}

void LockedFilesChecker::setScanner(std::shared_ptr<OpenFilesScanner> scanner)
{
    std::lock_guard lock(m_mutex);
    m_scanner = std::move(scanner);
}

bool LockedFilesChecker::check(ReleasedCallback released, std::function<void()> done)
{
    // Test and set in one step, so two callers cannot both start a check. The refused caller's
    // callbacks never run.
    if (m_running.exchange(true))
        return false;
    std::weak_ptr<bool> alive = m_alive;
    m_queue.async([this, alive, released, done] {
        const QStringList releasedPaths = runCheck();
        // Cleared before posting, so `done` can start the next check.
        m_running = false;
        platform::postToMain([alive, released, done, releasedPaths] {
            if (!alive.lock())
                return;
            if (released && !releasedPaths.isEmpty())
                released(releasedPaths);
            if (done)
                done();
        });
    });
    return true;
}

void LockedFilesChecker::setEditors(QList<EditorRow> editors)
{
    std::lock_guard lock(m_mutex);
    m_editors = std::move(editors);
}

QStringList LockedFilesChecker::runCheck()
{
    std::shared_ptr<OpenFilesScanner> scanner;
    QList<EditorRow> editors;
    {
        // A change made through the setters during a check takes effect with the next one.
        std::lock_guard lock(m_mutex);
        scanner = m_scanner;
        editors = m_editors;
    }
    // One client for the whole check; it goes, with its refresh timer, when the check ends.
    std::shared_ptr<ServerAPI> serverApi;
    // Without a client the scan and the tracking go on, but no lock or unlock is sent.
    if (const std::shared_ptr<BKHAPIClient> client = BKHAPIClient::fromSession())
        serverApi = std::make_shared<ServerAPI>(BKHRemoteFS::create(*client));

    // One look at the processes serves every editor.
    const std::optional<QList<OpenFilesScanner::Process>> processes = scanner->processes();
    QStringList released;
    for (const EditorRow& editor : editors) {
        // No value means the scan failed, an empty list that nothing is open. Mixing them up would
        // release locks on files still in use. If the process list itself is missing, every editor
        // is skipped.
        const std::optional<QStringList> open =
            processes ? scanner->openEditCopies(editor, *processes) : std::optional<QStringList>();
        if (!open) {
            BKH_LOG_ERROR(QStringLiteral("checkOpenFiles: the scan for ") + editor.bundleIdentifier
                          + QStringLiteral(" failed; its locks stay as they are"));
            continue;
        }
        QList<Tracked> tracked;
        {
            std::lock_guard lock(m_mutex);
            tracked = m_locked.value(editor.bundleIdentifier);
        }
        for (const QString& path : *open) {
            // Renewed on every check while the file stays open.
            if (serverApi)
                serverApi->lockFile(path);
            auto it = std::find_if(tracked.begin(), tracked.end(), [&](const Tracked& t) { return t.path == path; });
            if (it == tracked.end())
                tracked.append({path, 0});
            else
                it->missedChecks = 0;
        }
        QList<Tracked> kept;
        // A file open in check 1 has a count of 0; missing in check 2 it is kept with 1; missing
        // again in check 3 it is unlocked and reported. Seen open in between, it starts again at
        // 0.
        for (Tracked& entry : tracked) {
            if (open->contains(entry.path)) {
                kept.append(entry);
            } else if (entry.missedChecks == 0) {
                // One check may catch an editor between closing and reopening its file.
                ++entry.missedChecks;
                kept.append(entry);
            } else {
                if (serverApi)
                    serverApi->unlockFile(entry.path);
                released.append(entry.path);
            }
        }
        std::lock_guard lock(m_mutex);
        m_locked.insert(editor.bundleIdentifier, kept);
    }
    // publishedPaths() takes m_mutex itself, and std::mutex is not recursive, so no lock may be
    // held here.
    Preferences::set(Preferences::Value(publishedPaths()), Preferences::Key::lockedFiles);
    return released;
}

QMap<QString, QStringList> LockedFilesChecker::lockedFiles() const
{
    std::lock_guard lock(m_mutex);
    QMap<QString, QStringList> result;
    for (auto it = m_locked.cbegin(); it != m_locked.cend(); ++it) {
        QStringList paths;
        for (const Tracked& entry : it.value())
            paths.append(entry.path);
        result.insert(it.key(), paths);
    }
    return result;
}

QStringList LockedFilesChecker::publishedPaths() const
{
    std::lock_guard lock(m_mutex);
    QStringList paths;
    for (const EditorRow& editor : m_editors) {
        for (const Tracked& entry : m_locked.value(editor.bundleIdentifier))
            paths.append(entry.path);
    }
    return paths;
}
