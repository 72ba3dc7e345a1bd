#pragma once

#include "platform/core/Clock.h"

#include <QString>

/// Prints one line to standard output: `label`, " took: ", the milliseconds since the counter
/// value `since` (platform::absoluteTime()) in the shortest decimal form, and "ms".
void printElapsed(std::uint64_t since, platform::AbsoluteTimebase timebase, const QString& label);

/// The line printElapsed() writes for that many nanoseconds.
QString elapsedLine(double nanoseconds, const QString& label);
