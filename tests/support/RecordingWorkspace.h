#pragma once

// The desktop as tests see it: the addresses handed to it are kept instead of opened, and it
// can stand for a desktop where no program opens anything.

#include "platform/core/Workspace.h"

#include <QList>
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
    /// True: every address is refused, as on a desktop where no program opens it.
    void setRefusing(bool refusing)
    {
        std::lock_guard lock(m_mutex);
        m_refusing = refusing;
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
};
