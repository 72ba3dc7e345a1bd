#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <map>
#include <mutex>

namespace fp {

/// Small records by key in one append-only file, so that keeping one costs a write and no file of its own:
/// each put or drop is one frame appended (its length, a checksum, the key and the record). A kill leaves
/// every frame whose write returned, and at most a torn last one, which load() knows by its length or
/// checksum and leaves out with whatever follows it; nothing is flushed to the disk. The file is
/// rewritten with the live records only (a part file renamed over it) at load() and once it holds
/// mostly dropped ones, and cut to nothing when none is live. The folder is the user's alone (0700), the
/// files too (0600).
///
/// Thread-safe, with one lock of its own, taken after its callers' locks; it calls nothing out.
class RecordLog {
public:
    /// The log's file in `folder`.
    RecordLog(QString folder, QString name);
    ~RecordLog();

    /// Makes the folder and reads the file: the live records by key, in the keys' order. The file then
    /// holds those only (unless the disk has no room for its rewrite); false (errno set) when the folder
    /// or file cannot be made or read.
    bool load(std::map<QByteArray, QByteArray>* records);
    /// Writes `record` under `key` (at most 255 bytes), replacing the one there; false with errno set
    /// when the log cannot, which then holds what it held.
    bool put(const QByteArray& key, const QByteArray& record);
    /// Takes the record of `key` out, if any.
    void drop(const QByteArray& key);
    bool holds(const QByteArray& key) const;
    /// Flushes the file and its folder to the disk, without holding the lock meanwhile; false (errno set)
    /// when it cannot.
    bool sync();
    QString path() const { return m_path; }

private:
    bool appendLocked(char op, const QByteArray& key, const QByteArray& record);
    /// Rewrites the file with the live records only.
    bool compactLocked();

    const QString m_folder;
    const QString m_path;

    mutable std::mutex m_mutex;
    int m_fd = -1;
    /// Counts the files m_fd has been: sync() knows a rewrite by it.
    quint64 m_generation = 0;
    qint64 m_size = 0;
    /// Where each live record's frame is in the file, and its length.
    struct Span {
        qint64 offset = 0;
        qint64 length = 0;
    };
    std::map<QByteArray, Span> m_live;
    qint64 m_liveBytes = 0;
};

/// Appends `value` to a record's JSON text as a string: UTF-8, the quote, the backslash and control
/// characters escaped.
void appendJsonString(QByteArray& out, QStringView value);

/// Appends the date `ms` after the epoch in UTC as Qt::ISODateWithMs writes it ("2026-12-16T10:36:56.123Z"),
/// computed from the number: gmtime_r() takes the C library's time zone lock, which every thread
/// converting a date shares. False, and nothing appended, for a date before 1970 or after 9999.
bool appendIsoDateUtc(QByteArray& out, qint64 ms);

} // namespace fp
