#pragma once

#include "platform/fileprovider/FileProviderExtension.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace fp {

/// What the drive listed and fetched, kept in its cache folder for the next start: a host started while
/// the server cannot be reached shows and uses what the last one knew. Written once changes pause (to a part
/// file, renamed when whole), not synced: a crash loses at most the last few seconds' changes. Holds
/// names, sizes, dates and versions only.
/// Its folders and files are named by their server paths (before the name changes still queued): the
/// journal of those changes, replayed at the start, puts them where the mount showed them, whether the
/// state was written before or after a change it still holds.
class KeptState {
public:
    struct Contents {
        ItemIdentifier identifier;
        QByteArray version;
        // The cached file as it was when counted: one put in its place since is another file.
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedNs = 0;
    };
    struct State {
        std::pair<QString, QString> owner;   // the session's user and server
        QList<std::pair<ItemIdentifier, QList<ItemPtr>>> listings;   // each folder's server entries
        QList<Contents> contents;
    };

    /// Written once changes pause for `delay`, and at least every `longest` while they go on.
    KeptState(QString path, std::chrono::milliseconds delay, std::chrono::milliseconds longest = {})
        : m_path(std::move(path)), m_delay(delay), m_longest(std::max(longest, delay)) {}
    ~KeptState() { stop(); }
    KeptState(const KeptState&) = delete;
    KeptState& operator=(const KeptState&) = delete;

    QString path() const { return m_path; }
    /// What a run before kept; nothing when there is none or it cannot be read.
    std::optional<State> read() const;
    /// Writes what `collect` gives once changed() pauses, until stop().
    void start(std::function<State()> collect);
    /// Any thread, under any lock: only marks the state to be written.
    void changed();
    /// Ends the writes; `writeLast`: what is known now is written first.
    void stop(bool writeLast = false);
    /// The kept state goes (at sign-out: another user's session must not find it).
    void remove();

    /// The state with every folder, entry and file at `pathOf` its path.
    static State at(State state, const std::function<ItemIdentifier(const ItemIdentifier&)>& pathOf);

    static QByteArray encode(const State& state);
    static std::optional<State> decode(const QByteArray& bytes);

private:
    void write(const State& state) const;
    void run();

    const QString m_path;
    const std::chrono::milliseconds m_delay;
    const std::chrono::milliseconds m_longest;
    std::function<State()> m_collect;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::atomic<bool> m_dirty{false};
    std::atomic<bool> m_again{false};   // a change since the writer's last look
    std::thread m_thread;
};

} // namespace fp
