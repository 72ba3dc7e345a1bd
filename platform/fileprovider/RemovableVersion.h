#pragma once

#include "platform/fileprovider/FileProviderExtension.h"
#include "platform/fileprovider/WriteBackJournal.h"

#include <QByteArray>
#include <QList>

#include <optional>

namespace fp {

/// An upload of ours left the server's file (a mark: its size and the date we stamp).
bool carriesOurMark(const Item& server, const QList<WriteBackJournal::Mark>& marks);

/// What a removal of a server file may delete there: the version the mount showed (its date, and its size
/// where known: a colleague's save in the same second has the same date), and the marks of our uploads'
/// tries since (a try may have written there). Journaled as one text wherever a removal's version is; a
/// text of an earlier host holds the date alone and compares the date alone.
struct RemovableVersion {
    QByteArray version;
    std::optional<quint64> size;
    QList<WriteBackJournal::Mark> marks;
    /// Goes whatever the entry holds (a try of ours was under way), the version and marks kept for a
    /// file that takes the name over.
    bool whatever = false;

    static RemovableVersion read(const QByteArray& text);
    static bool any(const QByteArray& text) { return read(text).any(); }
    /// Empty when there is nothing to compare and nothing to hand on.
    QByteArray text() const;
    /// Nothing to compare: the entry goes whatever it holds.
    bool any() const { return whatever || (version.isEmpty() && marks.isEmpty()); }
    /// The server's entry is one the removal may delete.
    bool heldBy(const Item& server) const;
};

} // namespace fp
