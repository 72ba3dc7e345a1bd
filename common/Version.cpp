#include "common/Version.h"

#include <QStringList>

#include <algorithm>

namespace {

// An optional sign and one or more ASCII digits that fit 64 bits; nothing else.
std::optional<qint64> parsePart(const QString& part)
{
    qsizetype start = 0;
    if (part.startsWith(QLatin1Char('+')) || part.startsWith(QLatin1Char('-')))
        start = 1;
    if (part.size() == start)
        return std::nullopt;
    for (qsizetype i = start; i < part.size(); ++i) {
        const QChar c = part.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    // toLongLong itself accepts blanks around the digits; the loop above has ruled them out.
    bool ok = false;
    const qint64 value = part.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace

Version::Version(qint64 majorPart, qint64 minorPart, qint64 buildPart, qint64 patchPart)
    : m_major(std::max<qint64>(majorPart, 0))
    , m_minor(std::max<qint64>(minorPart, 0))
    , m_build(std::max<qint64>(buildPart, 0))
    , m_patch(std::max<qint64>(patchPart, 0))
{
}

std::optional<Version> Version::fromString(const QString& text)
{
    QString cleaned = text;
    if (cleaned.startsWith(QLatin1Char('"')) && cleaned.endsWith(QLatin1Char('"')))
        cleaned.remove(QLatin1Char('"'));

    QStringList parts = cleaned.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    while (parts.size() < 4)
        parts.append(QStringLiteral("0"));

    qint64 values[4];
    for (int i = 0; i < 4; ++i) {
        const std::optional<qint64> value = parsePart(parts.at(i));
        if (!value)
            return std::nullopt;
        values[i] = *value;
    }
    return Version(values[0], values[1], values[2], values[3]);
}

std::optional<Version> Version::decode(const QJsonValue& value, QString* error)
{
    if (!value.isString()) {
        if (error)
            *error = QStringLiteral("Version: expected a string");
        return std::nullopt;
    }
    return fromString(value.toString()).value_or(Version(1, 0, 0, 0));
}

QJsonObject Version::encode() const
{
    return QJsonObject{{QStringLiteral("major"), m_major},
                       {QStringLiteral("minor"), m_minor},
                       {QStringLiteral("build"), m_build},
                       {QStringLiteral("patch"), m_patch}};
}

QString Version::description() const
{
    return QStringLiteral("%1.%2.%3.%4").arg(m_major).arg(m_minor).arg(m_build).arg(m_patch);
}

bool operator==(const Version& a, const Version& b)
{
    return a.m_major == b.m_major && a.m_minor == b.m_minor && a.m_build == b.m_build;
}

bool operator<(const Version& a, const Version& b)
{
    if (a.m_major != b.m_major)
        return a.m_major < b.m_major;
    if (a.m_minor != b.m_minor)
        return a.m_minor < b.m_minor;
    if (a.m_build != b.m_build)
        return a.m_build < b.m_build;
    return a.m_patch < b.m_patch;
}
