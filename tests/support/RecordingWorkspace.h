#pragma once

// The desktop as tests see it: the addresses handed to it are kept instead of opened, and it
// can stand for a desktop where no program opens anything.

#include "platform/core/Workspace.h"

#include <QCoreApplication>
#include <QList>
#include <QMetaObject>
#include <QUrl>

#include <mutex>

class RecordingWorkspace : public platform::Workspace
{
public:
    /// Keeps the address and answers as set by setRefusing(); safe from any thread.
    bool openUrl(const QUrl& url) override
    {
        std::lock_guard lock(m_mutex);
        m_urls.append(url);
        return !m_refusing;
    }
    /// The opener's later answer: as the immediate one, unless it starts and then gives up.
    void openUrl(const QUrl& url, OpenDone done) override
    {
        const bool started = openUrl(url);
        bool givesUp = false;
        {
            std::lock_guard lock(m_mutex);
            givesUp = m_givingUp;
        }
        if (done)
            QMetaObject::invokeMethod(qApp, [done, opened = started && !givesUp] { done(opened); }, Qt::QueuedConnection);
    }
    /// True: every address is refused, as on a desktop where no program opens it.
    void setRefusing(bool refusing)
    {
        std::lock_guard lock(m_mutex);
        m_refusing = refusing;
    }
    /// True: the opener starts, then finds no program and gives up (xdg-open's exit 3).
    void setGivingUp(bool givingUp)
    {
        std::lock_guard lock(m_mutex);
        m_givingUp = givingUp;
    }
    /// The addresses handed over so far, in order.
    QList<QUrl> urls() const
    {
        std::lock_guard lock(m_mutex);
        return m_urls;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_urls.clear();
    }

private:
    mutable std::mutex m_mutex;
    QList<QUrl> m_urls;
    bool m_refusing = false;
    bool m_givingUp = false;
};
