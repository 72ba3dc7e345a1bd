#pragma once

#include <QString>
#include <QStringList>

namespace fp {

/// Copies `from` into a new `to`, replaced whole by rename; holes stay holes. 0 or the errno.
int copyLocalFile(const QString& from, const QString& to);
/// Gives `to` the access and modification times of `from`, when both are there.
void copyLocalTimes(const QString& from, const QString& to);
/// A copy of the staged file with its dates, which the server gets. 0 or the errno.
int snapshotLocalFile(const QString& staged, const QString& snapshot);
/// Whether every 4 KiB of `mixed` holds the bytes one of `sources` holds there (zeros past a source's
/// end, or past one of the lengths in `cuts`, as a length set shorter and then longer by tries before
/// their blocks leaves them): what uploads writing in place over those versions can leave behind.
/// False when a file cannot be read.
bool isMixOf(const QString& mixed, const QStringList& sources, const QList<quint64>& cuts = {});
/// Whether two files hold the same bytes and the same modification date (to the second, as the
/// server keeps it). False when either cannot be read.
bool sameLocalFile(const QString& one, const QString& other);

} // namespace fp
