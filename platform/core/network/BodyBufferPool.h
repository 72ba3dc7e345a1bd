#pragma once

#include <QByteArray>

#include <limits>
#include <vector>

namespace platform {

/// Large reply bodies kept for reuse once every reader has let go of them, so that the ranges
/// of a transfer land in memory already touched instead of in fresh pages, and the heap holds
/// about as many bodies as are in use instead of fragmenting. Used on one thread only; the
/// readers that let go may be on any thread.
class BodyBufferPool
{
public:
    /// Smaller bodies are neither kept nor handed out.
    static constexpr qsizetype smallestKept = 1024 * 1024;

    /// At most `largestCount` bodies and `largestBytes` bytes of them are kept.
    explicit BodyBufferPool(int largestCount, qsizetype largestBytes = std::numeric_limits<qsizetype>::max())
        : m_largestCount(largestCount), m_largestBytes(largestBytes) {}

    /// An empty array able to hold `capacity` bytes without growing: a kept one that nobody
    /// reads any more and that is at most twice that size, or a new one.
    QByteArray take(qsizetype capacity);
    /// Keeps a reference to `body` (from `smallestKept` up), to hand its memory out again once
    /// the other readers have dropped theirs. Beyond the largest count or bytes the oldest go;
    /// a body larger than the byte bound is not kept.
    /// False when `body` is too small to keep.
    bool keep(const QByteArray& body);
    /// Drops every kept reference.
    void clear();
    int count() const { return int(m_kept.size()); }
    /// Capacity of the bodies kept.
    qsizetype bytes() const;

private:
    int m_largestCount;
    qsizetype m_largestBytes;
    std::vector<QByteArray> m_kept;
};

} // namespace platform
