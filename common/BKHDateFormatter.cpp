#include "common/BKHDateFormatter.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>

namespace {

// Fixed-format parsing by hand: the result must not depend on the user's locale or calendar.
const QRegularExpression& fractionForm()
{
    static const QRegularExpression re(QStringLiteral(
        "^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})\\.([0-9]{1,9})"
        "(Z|[+-][0-9]{2}(?::?[0-9]{2})?|GMT(?:[+-][0-9]{1,2}(?::[0-9]{2})?)?)\\z"));
    return re;
}

const QRegularExpression& wholeSecondsForm()
{
    static const QRegularExpression re(
        QStringLiteral("^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})Z\\z"));
    return re;
}

// Seconds east of UTC for a zone designator; Z and a bare GMT are UTC.
std::optional<int> zoneOffset(QString zone)
{
    if (zone == QLatin1String("Z") || zone == QLatin1String("GMT"))
        return 0;
    if (zone.startsWith(QLatin1String("GMT")))
        zone = zone.mid(3);
    const int sign = zone.startsWith(QLatin1Char('-')) ? -1 : 1;
    QString digits = zone.mid(1);
    int hours = 0;
    int minutes = 0;
    if (digits.contains(QLatin1Char(':'))) {
        const QStringList parts = digits.split(QLatin1Char(':'));
        hours = parts.at(0).toInt();
        minutes = parts.at(1).toInt();
    } else if (digits.size() == 4) {
        hours = digits.left(2).toInt();
        minutes = digits.mid(2).toInt();
    } else {
        hours = digits.toInt();
    }
    if (hours > 23 || minutes > 59)
        return std::nullopt;
    return sign * (hours * 3600 + minutes * 60);
}

std::optional<QDateTime> build(const QRegularExpressionMatch& m, int milliseconds, int offsetSeconds)
{
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(),
                     milliseconds);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const QDateTime local(date, time, QTimeZone(offsetSeconds));
    if (!local.isValid())
        return std::nullopt;
    return local.toUTC();
}

} // namespace

std::optional<QDateTime> BKHDateFormatter::date(const QString& text) const
{
    const QRegularExpressionMatch withFraction = fractionForm().match(text);
    if (withFraction.hasMatch()) {
        const std::optional<int> offset = zoneOffset(withFraction.captured(8));
        if (offset) {
            // Digits past the third only refine below a millisecond, which QDateTime cannot hold.
            const int milliseconds =
                withFraction.captured(7).leftJustified(3, QLatin1Char('0'), true).toInt();
            if (std::optional<QDateTime> result = build(withFraction, milliseconds, *offset))
                return result;
        }
    }
    const QRegularExpressionMatch whole = wholeSecondsForm().match(text);
    if (whole.hasMatch())
        return build(whole, 0, 0);
    return std::nullopt;
}

QString BKHDateFormatter::string(const QDateTime& date) const
{
    const QDateTime utc = date.toUTC();
    return QLocale::c().toString(utc, QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"))
        + QStringLiteral("000+0000");
}
