/*
 * Turns item properties into the texts shown in the list: sizes, modification dates and kinds.
 * Numbers and dates follow the default QLocale, while the unit names and fixed words are English
 * literals. kindColumnText builds on fileKindText, the text that sorting also compares.
 */
#include "browser/ItemTexts.h"

#include "browser/FileTypes.h"

#include <QLocale>
#include <QRegularExpression>

#include <array>
#include <cmath>

namespace {

QString trimmedNumber(double value, int decimals)
{
    const QLocale locale;
    QString text = locale.toString(value, 'f', decimals);
    // Without decimals the zeros belong to the number: 100 would shrink to 1. With decimals the
    // point stops the loop, so 10.00 becomes 10.
    if (decimals > 0) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(locale.decimalPoint()))
            text.chop(locale.decimalPoint().size());
    }
    return text;
}

// The locale's long date without the weekday and with short month names.
QString mediumDateFormat(const QLocale& locale)
{
    QString format = locale.dateFormat(QLocale::LongFormat);
    static const QRegularExpression weekday(QStringLiteral("d{4}[,.]?\\s*"));
    format.remove(weekday);
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return format.trimmed();
}

} // namespace

QString byteCountText(quint64 bytes)
{
    if (bytes == 0)
        return QStringLiteral("Zero KB");
    if (bytes == 1)
        return QStringLiteral("1 byte");
    if (bytes < 1000)
        return QString::number(bytes) + QStringLiteral(" bytes");

    struct Unit {
        const char* name;
        int decimals;
    };
    static constexpr std::array<Unit, 6> units{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};
    double value = double(bytes) / 1000.0;
    for (size_t i = 0; i < units.size(); ++i) {
        const double scale = std::pow(10.0, units[i].decimals);
        // Rounding comes before the unit is chosen: 999,999 bytes round to 1000 KB, so the loop
        // moves on and gives "1 MB" instead of "1000 KB". The unrounded value is what gets
        // divided, so rounding errors do not add up.
        const double rounded = std::round(value * scale) / scale;
        if (rounded < 1000.0 || i + 1 == units.size())
            return trimmedNumber(rounded, units[i].decimals) + QLatin1Char(' ') + QLatin1String(units[i].name);
        value /= 1000.0;
    }
    return {};
}

QString dateModifiedText(const std::optional<QDateTime>& date)
{
    if (!date || !date->isValid())
        return {};
    const QLocale locale;
    // Converted before date and time are taken apart, as the day can change too: 23:30 UTC is
    // 01:30 the next day at UTC+2.
    const QDateTime local = date->toLocalTime();
    return locale.toString(local.date(), mediumDateFormat(locale)) + QLatin1Char(' ')
         + locale.toString(local.time(), QLocale::ShortFormat);
}

QString fileKindText(const QString& fileName)
{
    return typeDescription(fileName).value_or(QStringLiteral("Document"));
}

QString kindColumnText(const DLPItem& item)
{
    if (!item.IsFile)
        return QStringLiteral("Folder");
    // The database calls plain text "plain text document"; the list names it as other desktops do.
    const QString kind = fileKindText(item.Name);
    if (kind.compare(QLatin1String("text"), Qt::CaseInsensitive) == 0
        || typeIdentifier(item.Name) == QLatin1String("text/plain"))
        return QStringLiteral("Plain Text");
    return kind;
}
