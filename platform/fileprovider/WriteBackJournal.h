#pragma once

#include "platform/fileprovider/FileProviderTypes.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace fp {

/// The write-back journal: one small file per pending change, beside the content cache, so that a
/// save closed before a crash or a kill is still sent at the next start. Records are written whole
/// (part file and rename); the folder and its files are the user's alone. No token goes in.
class WriteBackJournal {
public:
    enum class Kind { create, modify };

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
        /// The server file's size the copy started from, when known.
        std::optional<quint64> baseSize;
        /// The session the change belongs to.
        QString server;
        QString user;
        /// Written while the copy is open and not yet flushed: it may be half-written.
        bool open = false;
        /// When an upload of this state began (seconds since the epoch): what it left on the server
        /// before a kill is ours, not a colleague's save.
        std::optional<qint64> sendingSince;
    };

    explicit WriteBackJournal(QString folder);

    QString folder() const { return m_folder; }
    /// Makes the folder (0700); false when it cannot.
    bool open();
    /// Writes the record whole; `durable` also flushes it and the folder to disk. False with errno set
    /// when it cannot.
    bool write(const Record& record, bool durable);
    /// Flushes the record's file and the folder to disk.
    bool sync(const QString& key) const;
    void remove(const QString& key);
    /// Every readable record; the keys of unreadable ones go to *unreadable.
    QList<Record> load(QStringList* unreadable = nullptr) const;
    /// The record file of `key`.
    QString pathOf(const QString& key) const;

private:
    const QString m_folder;
};

} // namespace fp
