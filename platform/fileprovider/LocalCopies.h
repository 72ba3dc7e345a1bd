#pragma once

#include <QString>

namespace fp {

/// Copies `from` into a new `to`, replaced whole by rename; holes stay holes. 0 or the errno.
int copyLocalFile(const QString& from, const QString& to);
/// A copy of the staged file with its dates, which the server gets. 0 or the errno.
int snapshotLocalFile(const QString& staged, const QString& snapshot);

} // namespace fp
