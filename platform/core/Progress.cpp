#include "platform/core/Progress.h"

namespace platform {

double Progress::fractionCompleted() const
{
    const qint64 total = m_total.load();
    if (total <= 0)
        return 0.0;
    return static_cast<double>(m_completed.load()) / static_cast<double>(total);
}

void Progress::setOnCompleted(std::function<void(qint64, qint64)> observer)
{
    std::lock_guard lock(m_observerMutex);
    m_observed.store(bool(observer), std::memory_order_release);
    m_observer = std::move(observer);
}

void Progress::tellCompleted()
{
    // Under the lock: once setOnCompleted(nullptr) returned, the observer is never called again.
    std::lock_guard lock(m_observerMutex);
    if (m_observer)
        m_observer(m_completed.load(), m_total.load());
}

bool Progress::isFinished() const
{
    const qint64 total = m_total.load();
    return total > 0 && m_completed.load() >= total;
}

void Progress::setKind(const QString& kind)
{
    std::lock_guard lock(m_mutex);
    m_kind = kind;
}

QString Progress::kind() const
{
    std::lock_guard lock(m_mutex);
    return m_kind;
}

void Progress::setFileOperationKind(const QString& kind)
{
    std::lock_guard lock(m_mutex);
    m_fileOperationKind = kind;
}

QString Progress::fileOperationKind() const
{
    std::lock_guard lock(m_mutex);
    return m_fileOperationKind;
}

void Progress::setFileURL(const QUrl& url)
{
    std::lock_guard lock(m_mutex);
    m_fileURL = url;
}

QUrl Progress::fileURL() const
{
    std::lock_guard lock(m_mutex);
    return m_fileURL;
}

} // namespace platform
