#pragma once

#include <QString>
#include <QUrl>
#include <atomic>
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
    void setCompletedUnitCount(qint64 count) { m_completed.store(count); }
    /// Adds units atomically and returns the new completed count.
    qint64 addCompletedUnits(qint64 units) { return m_completed.fetch_add(units) + units; }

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
    std::atomic<qint64> m_total;
    std::atomic<qint64> m_completed{0};
    mutable std::mutex m_mutex;
    QString m_kind;
    QString m_fileOperationKind;
    QUrl m_fileURL;
};

} // namespace platform
