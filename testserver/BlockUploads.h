#pragma once

#include "testserver/ServerRoot.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <map>
#include <memory>
#include <mutex>

class ServerState;

/// The byte ranges of a file received so far (blocks may arrive in any order and more than once).
class ReceivedRanges
{
public:
    void add(qint64 start, qint64 end);
    /// True when [0, length) is covered without a gap.
    bool covers(qint64 length) const;
    qint64 bytes() const;

private:
    std::map<qint64, qint64> m_ranges;  // start -> end, disjoint and not touching
};

/// A file being written in blocks into a staging file, moved into the tree when it is complete.
class StagedUpload
{
public:
    StagedUpload(QString id, QString session, ServerRoot::Item target, qint64 length, QString stagingPath);
    ~StagedUpload();
    StagedUpload(const StagedUpload&) = delete;
    StagedUpload& operator=(const StagedUpload&) = delete;

    bool open();
    /// Writes at an absolute offset of the file; false past the declared length or on a write error.
    bool write(qint64 offset, const char* data, size_t length);
    /// Lower-case hexadecimal SHA-1 of the staged bytes.
    QString sha1() const;
    /// Moves the staged file over the target; false when that is not possible.
    bool commit(const QDateTime& lastWriteTime);

    const QString id;
    const QString session;
    const ServerRoot::Item target;
    const qint64 length;
    QString startChecksum;
    QDateTime lastWriteTime;

    std::mutex mutex;              // guards the fields below
    ReceivedRanges received;
    bool refusedBlock = false;     // a block past the end was sent: the upload cannot end well

private:
    const QString m_stagingPath;
    int m_fd = -1;
};

/// The WriteFile5/WriteFile6 uploads in progress and the status of finished ones.
class BlockUploads
{
public:
    explicit BlockUploads(ServerState& state);

    std::shared_ptr<StagedUpload> start(const QString& session, const ServerRoot::Item& target, qint64 length);
    std::shared_ptr<StagedUpload> find(const QString& id) const;
    /// Ends an upload with the given status ("Completed", "Failed").
    void finish(const QString& id, const QString& status);
    /// "InProgress", "Completed", "Failed" or empty for an unknown id.
    QString status(const QString& id) const;
    /// The path key of an upload, for fault matching; empty for an unknown id.
    QString pathKeyOf(const QString& id) const;

private:
    ServerState& m_state;
    mutable std::mutex m_mutex;
    QHash<QString, std::shared_ptr<StagedUpload>> m_open;
    QHash<QString, QString> m_finished;
    QHash<QString, QString> m_pathKeys;
};
