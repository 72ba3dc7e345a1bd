#pragma once

#include <QString>
#include <QUrl>
#include <atomic>
#include <functional>
#include <mutex>

namespace platform {

/// Completed of total units of a piece of work; safe to update from any thread.
/// Publishing to the file manager has no Linux form: publish() and unpublish() do nothing.
class Progress {
public:
    explicit Progress(qint64 totalUnitCount = 0) : m_total(totalUnitCount) {}

    qint64 totalUnitCount() const { return m_total.load(); }
    void setTotalUnitCount(qint64 count) { m_total.store(count); }
    qint64 completedUnitCount() const { return m_completed.load(); }
    void setCompletedUnitCount(qint64 count)
    {
        m_completed.store(count);
        if (m_observed.load(std::memory_order_acquire))
            tellCompleted();
    }
    /// Adds units atomically and returns the new completed count.
    qint64 addCompletedUnits(qint64 units)
    {
        const qint64 completed = m_completed.fetch_add(units) + units;
        if (m_observed.load(std::memory_order_acquire))
            tellCompleted();
        return completed;
    }
    /// Told (completed, total) on the updating thread after each change of the completed count, so that
    /// a waiter needs no polling; nothing stops it. Runs under a lock of its own: it must not set itself.
    void setOnCompleted(std::function<void(qint64 completed, qint64 total)> observer);

    /// completed / total; 0 when the total is not positive.
    double fractionCompleted() const;
    bool isFinished() const;

    void setKind(const QString& kind);
    QString kind() const;
    void setFileOperationKind(const QString& kind);
    QString fileOperationKind() const;
    void setFileURL(const QUrl& url);
    QUrl fileURL() const;

    void publish() {}
    void unpublish() {}

private:
    void tellCompleted();

    std::atomic<qint64> m_total;
    std::atomic<qint64> m_completed{0};
    mutable std::mutex m_mutex;
    QString m_kind;
    QString m_fileOperationKind;
    QUrl m_fileURL;
    std::atomic<bool> m_observed{false};
    std::mutex m_observerMutex;
    std::function<void(qint64, qint64)> m_observer;
};

} // namespace platform
