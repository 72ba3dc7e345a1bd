#pragma once

// The desktop as tests see it: the addresses handed to it are kept instead of opened.

#include "platform/core/Workspace.h"

#include <QList>
#include <QUrl>

#include <mutex>

class RecordingWorkspace : public platform::Workspace
{
public:
    /// Keeps the address; safe from any thread.
    bool openUrl(const QUrl& url) override
    {
        std::lock_guard lock(m_mutex);
        m_urls.append(url);
        return true;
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
};
