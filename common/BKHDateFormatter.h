#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

/// Reads the server's timestamps, whatever the user's locale: first
/// "yyyy-MM-ddTHH:mm:ss.<fraction><zone>" (zone "Z", "+hhmm", "+hh:mm" or "GMT+hh:mm"), then
/// "yyyy-MM-ddTHH:mm:ssZ" with a literal Z. Answers UTC dates; safe to use from any thread.
class BKHDateFormatter {
public:
    BKHDateFormatter() = default;

    /// The date the text names, or nothing when neither form accepts it.
    std::optional<QDateTime> date(const QString& text) const;

    /// The first form with six fraction digits and a "+0000" zone, e.g.
    /// "2024-03-05T14:07:09.250000+0000".
    QString string(const QDateTime& date) const;
};
