#pragma once

#include "platform/fileprovider/FileProviderProgress.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace fp {

/// A file being fetched into the content cache while programs read it: which of its bytes are in,
/// and the readers waiting for theirs.
///
/// Invariants, under its one lock (a leaf: nothing else is called while it is held):
/// - the ranges in are disjoint, merged, and within [0, size);
/// - once ended, no range is added; a failed or cancelled fetch keeps what it had readable and
///   answers its error for every byte it lacks, so a read never returns bytes that were not fetched;
/// - every waiter wakes at each landed range and at the end.
class ContentFetch {
public:
    ContentFetch(QByteArray version, quint64 size, QString path)
        : m_version(std::move(version)), m_size(size), m_path(std::move(path))
    {
    }

    QByteArray version() const { return m_version; }
    /// Held by every handle reading the file; the cached contents it becomes keep it, so that they
    /// stay while a handle holds them.
    std::shared_ptr<const bool> inUse() const { return m_inUse; }
    quint64 size() const { return m_size; }
    /// The file being written; its data stays readable through descriptors opened on it.
    QString path() const { return m_path; }

    void landed(quint64 offset, quint64 length);
    /// The fetch ended: 0 with every byte in, else the errno its missing bytes answer.
    void end(int error);
    /// 0 once [offset, offset + length) (cut at the size) is in; the fetch's errno once it cannot
    /// come; ETIMEDOUT after `limit`; EINTR when `interrupted` says so (asked every 200 ms).
    int waitFor(quint64 offset, quint64 length, std::chrono::milliseconds limit,
                const std::function<bool()>& interrupted = {});
    /// 0 once the fetch ended with every byte in, else as waitFor().
    int waitEnd(std::chrono::milliseconds limit, const std::function<bool()>& interrupted = {});
    bool isIn(quint64 offset, quint64 length) const;
    /// Where the bytes in from the start end.
    quint64 contiguous() const;
    bool isEnded() const;

    /// Readers and waiters holding the fetch; the count after the change.
    int attach();
    int detach();
    /// So little is missing that letting it finish costs less than fetching it again.
    bool isNearlyDone() const;
    void setProgress(const std::shared_ptr<Progress>& progress);
    void cancel();
    /// True the first time a range far ahead is asked for on its own: it is not asked again.
    bool claimPartial(quint64 offset);
    /// Fetched while a rename above the file was not on the server yet: its server path may change
    /// under it, so readers wait for its end instead of reading it as it comes.
    void setUnsettled() { m_unsettled = true; }
    bool isUnsettled() const { return m_unsettled; }

private:
    bool isInLocked(quint64 offset, quint64 end) const;

    const QByteArray m_version;
    const quint64 m_size;
    const QString m_path;
    const std::shared_ptr<const bool> m_inUse = std::make_shared<const bool>(true);
    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    std::map<quint64, quint64> m_in;   // start -> end
    quint64 m_bytesIn = 0;
    bool m_ended = false;
    int m_error = 0;
    int m_holders = 0;
    std::shared_ptr<Progress> m_progress;
    bool m_cancelled = false;
    std::map<quint64, bool> m_partials;
    std::atomic<bool> m_unsettled{false};
};

} // namespace fp
