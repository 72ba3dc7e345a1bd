#pragma once

#include "platform/fileprovider/FileProviderTypes.h"
#include "platform/fileprovider/RecordLog.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

namespace fp {

/// The write-back journal: one small record per pending change, beside the content cache, so that a
/// save closed before a crash or a kill is still sent at the next start. A new file's records are frames
/// in one log (the folder "new"), from its create on: a create makes no file for its record. Every other
/// record is a file of its own, written whole (part file and rename, or one write over a record of one
/// page), so that a close of a file whose record is there needs no new room on the disk. The folders and
/// their files are the user's alone. No token goes in.
class WriteBackJournal {
public:
    enum class Kind { create, modify };

    /// What an upload of ours leaves on the server's file: its size and the modification date it
    /// stamps (whole seconds since the epoch).
    struct Mark {
        quint64 size = 0;
        qint64 modified = 0;
        bool operator==(const Mark&) const = default;
    };

    struct Record {
        /// The record's name, also the staged copy's name in the staging folder.
        QString key;
        ItemIdentifier identifier;   // the server path the contents go to
        Kind kind = Kind::modify;
        quint64 changeCount = 0;
        /// The server's content version the copy started from (empty for a new file).
        QByteArray baseVersion;
        /// Server entries removed once the contents are up (files renamed over another).
        QList<ItemIdentifier> removeAfter;
        /// The version each of them is removed at (the one the mount showed); one not named goes whatever
        /// it holds (a try of ours may have written there).
        QHash<ItemIdentifier, QByteArray> removeVersions;
        /// The server file's size the copy started from, when known.
        std::optional<quint64> baseSize;
        /// The session the change belongs to.
        QString server;
        QString user;
        /// Written while the copy is open and not yet flushed: it may be half-written.
        bool open = false;
        /// A new file written over a server entry of ours that was to be removed: set aside unsent, the
        /// entry is removed after all.
        bool takesOver = false;
        /// Not a save: what tries of ours left at the name when their new file left it, removed from the
        /// server when it is ours (by its marks) unless a file takes the name first.
        bool left = false;
        /// The marks of the uploads tried since the base, journaled before each writes: a server file
        /// carrying one is ours, also after a kill or an outage in the middle.
        QList<Mark> marks;
        /// Tries of ours made the server's file at the name from nothing (its length first, zeros), so that
        /// zeros there are ours too, also after a restart.
        bool triesMadeFile = false;
        /// The keep-both name a try of the save took beside a colleague's file, journaled before it
        /// writes there: the next try goes there again, over what that try left (known as ours by the
        /// marks), never to a new name beside it.
        ItemIdentifier keptName;
    };

    explicit WriteBackJournal(QString folder);

    QString folder() const { return m_folder; }
    /// Makes the folders (0700) and opens the log, and frees what a run before left spent; false when it
    /// cannot.
    bool open();
    /// Called, under the caller's locks, when a record is spent and no purge() is due yet: it should
    /// run purge() soon, outside them.
    void setPurger(std::function<void()> purger) { m_purger = std::move(purger); }
    /// Frees the spent records' files. Outside the queue's lock: freeing waits for the disk.
    void purge();
    /// Writes the record whole; `durable` also flushes it and the folder to disk. False with errno set
    /// when it cannot. `replacing`: a record of the key may be there (a wrong guess costs only its freeing
    /// here). A new file's records (Kind::create) go to the log, and so do later ones of their key.
    bool write(const Record& record, bool durable, bool replacing = true);
    /// Flushes the record's file and the folder to disk.
    bool sync(const QString& key);
    /// Takes the record out of the journal at once; its file is freed by purge().
    void remove(const QString& key);
    /// Every readable record; the keys of unreadable ones go to *unreadable.
    QList<Record> load(QStringList* unreadable = nullptr);
    /// The record file of `key` (a record in the log has none).
    QString pathOf(const QString& key) const;

private:
    /// Writes `bytes` over the record file at `path` in place; false when it cannot (none there, too
    /// long, or a failure that left the old record as it was).
    static bool rewrite(const QByteArray& path, const QByteArray& bytes, bool durable);
    /// Moves `path` among the spent files; false (errno set) when it cannot.
    bool spend(const QByteArray& path);
    /// Whether a record file of `key` may be there (anything may before load()).
    bool mayHaveFile(const QString& key);
    void forgetFile(const QString& key);
    static QByteArray bytesOf(const Record& record);
    /// The record `json` holds, named `key`; false when it is no record.
    static bool parse(const QByteArray& json, const QString& key, Record* record);

    const QString m_folder;
    const QString m_spentFolder;
    RecordLog m_log;
    std::function<void()> m_purger;
    std::atomic<quint64> m_spentSerial{0};
    std::atomic<bool> m_purgeDue{false};
    /// The keys that may have a record file, known once load() has listed the folder: a new file's first
    /// frame removes such a file only then, not with an unlink of a name that is not there on every create.
    std::mutex m_filesMutex;
    QSet<QString> m_files;
    bool m_filesKnown = false;
};

} // namespace fp
