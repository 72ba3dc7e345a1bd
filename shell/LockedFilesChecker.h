#pragma once

#include "shell/OpenFilesScanner.h"

#include "platform/core/Queues.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

/// Keeps the documents that editors hold open locked at the server: each check scans every
/// editor, locks what is open, and unlocks what is seen closed on two checks in a row, then
/// publishes every locked path under "lockedFiles" for the drive host.
///
/// The scans and the lock requests run on a worker thread, with one server client per check.
/// A scan that fails changes nothing for that editor.
class LockedFilesChecker
{
public:
    /// Server paths released on this check, for their final write-back (main thread).
    using ReleasedCallback = std::function<void(const QStringList& released)>;

    explicit LockedFilesChecker(QList<EditorRow> editors = defaultEditors(),
                                std::shared_ptr<OpenFilesScanner> scanner = std::make_shared<OpenFilesScanner>());
    ~LockedFilesChecker();

    /// Starts one check and returns at once; `released`, then `done`, run on the main thread
    /// when it ends. A check asked for while one runs is dropped (false).
    bool check(ReleasedCallback released, std::function<void()> done = {});

    /// Per editor, the server paths locked on its behalf, in the order first seen.
    QMap<QString, QStringList> lockedFiles() const;
    /// All locked paths: editors in table order, paths in list order, repeats kept.
    QStringList publishedPaths() const;

    void setScanner(std::shared_ptr<OpenFilesScanner> scanner);
    /// The editors examined from the next check on.
    void setEditors(QList<EditorRow> editors);

private:
    struct Tracked {
        QString path;
        int missedChecks = 0;
    };

    QStringList runCheck();

    QList<EditorRow> m_editors;
    mutable std::mutex m_mutex;
    std::shared_ptr<OpenFilesScanner> m_scanner;
    QMap<QString, QList<Tracked>> m_locked;
    std::atomic<bool> m_running{false};
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    platform::SerialQueue m_queue{QStringLiteral("bkh.openfiles"), platform::Priority::Default};
};
