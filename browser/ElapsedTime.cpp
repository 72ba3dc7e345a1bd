/*
 * Converts counter ticks to milliseconds and prints them as one labelled line.
 */
#include "browser/ElapsedTime.h"

#include <QLocale>

#include <cstdio>

QString elapsedLine(double nanoseconds, const QString& label)
{
    const double milliseconds = nanoseconds / 1000000.0;
    return label + QStringLiteral(" took: ") + QString::number(milliseconds, 'g', QLocale::FloatingPointShortest) + QStringLiteral("ms");
}

void printElapsed(std::uint64_t since, platform::AbsoluteTimebase timebase, const QString& label)
{
    const std::uint64_t now = platform::absoluteTime();
    // A counter below `since` counts as 0; the unsigned difference would wrap to a huge number.
    const double ticks = now >= since ? double(now - since) : 0.0;
    // 3000000 ticks at 1/1 print as "3ms".
    const double nanoseconds = ticks * double(timebase.numerator) / double(timebase.denominator);
    std::printf("%s\n", elapsedLine(nanoseconds, label).toUtf8().constData());
    std::fflush(stdout);
}
