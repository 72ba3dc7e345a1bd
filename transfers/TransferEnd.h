#pragma once

#include <QtGlobal>

#include <atomic>

namespace transfers {

/// What every transfer of one file counts to find its end: the parts (ranges or blocks) still
/// outstanding, and whether its one end report has gone out. Safe from any thread.
class TransferEnd
{
public:
    /// True for the first caller only: the one that may report the end.
    bool claimReport() { return !m_reported.exchange(true); }
    bool reported() const { return m_reported.load(); }

    void setOutstanding(quint64 parts) { m_outstanding.store(parts); }
    /// Counts one part done; true for the part that leaves none outstanding.
    bool partDone() { return finishPart() == 0; }
    /// Counts one part done; the parts it leaves outstanding.
    quint64 finishPart() { return m_outstanding.fetch_sub(1) - 1; }
    quint64 outstanding() const { return m_outstanding.load(); }

private:
    std::atomic<bool> m_reported{false};
    std::atomic<quint64> m_outstanding{0};
};

} // namespace transfers
