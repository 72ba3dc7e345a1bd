#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <shared_mutex>

namespace transfers {

/// Writes all of `data` at `offset` of `fd`, again after an interruption; false when it cannot.
bool writeAllAt(int fd, const char* data, qint64 size, quint64 offset);

/// A download's file while it is written: a new file beside its target, opened once with
/// O_EXCL and O_NOFOLLOW, written range by range through that one descriptor, and renamed over
/// the target only when whole, so a failed or cancelled download never harms what was there.
///
/// Shared by the ranges that write into it; the descriptor closes with the last of them.
class PartFile
{
public:
    /// Creates the part file beside `target`; nothing (and the reason in `error`) when it cannot.
    static std::shared_ptr<PartFile> create(const QString& target, QString* error = nullptr);
    /// The existing file `target` itself, its size set to `size`, written in place: committing
    /// renames nothing, discarding removes nothing (its owner does). Never creates the file.
    static std::shared_ptr<PartFile> openInPlace(const QString& target, quint64 size, QString* error = nullptr);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    QString path() const { return m_path; }
    QString target() const { return m_target; }

    /// Writes all of `data` at `offset`; false when it cannot, or once the file has ended
    /// (committed or discarded): the end waits for writes under way and refuses later ones.
    bool write(const QByteArray& data, quint64 offset);
    bool write(const char* data, qint64 size, quint64 offset);
    /// True until the file has been committed or discarded.
    bool isOpen() const;
    /// Flushes the file to disk (unless `flush` is false), applies `clearWriteBits` and renames it
    /// over the target; false (the part file removed, the target untouched) when any step fails.
    /// In place: only the flush and `clearWriteBits`.
    bool commit(bool clearWriteBits, bool flush, QString* error = nullptr);
    /// Removes the part file (not a file written in place); later writes fail. Idempotent.
    void discard();

private:
    PartFile(int fd, QString path, QString target, bool inPlace = false);

    // Writers share it; the end takes it alone.
    mutable std::shared_mutex m_mutex;
    int m_fd;
    const QString m_path;
    const QString m_target;
    bool m_done = false;
    const bool m_inPlace;
};

/// Claims a keep-both name for `path` by creating it empty with O_EXCL: the name
/// keepBothFileName gives, or, when that is taken (two downloads in one second), the same name
/// with " 2", " 3"… before the extension. Nothing when no name can be claimed.
std::optional<QString> claimKeepBothName(const QString& path, QString* error = nullptr);

} // namespace transfers
