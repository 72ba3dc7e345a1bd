#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The texts the file API's query values and replies are written in, in one place.
namespace queryvalue {

/// The query key of a server path.
inline const QString pathKey = QStringLiteral("path");

/// A number as the server reads it: decimal.
inline QString number(qint64 value)
{
    return QString::number(value);
}

/// A flag as the server reads it: "true" or "false".
inline QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

/// A query key or value as the server reads it back: every byte of its UTF-8 form but the ASCII
/// letters and digits and "-._~/" percent-escaped. A raw "?" (a name the file system allows) is
/// refused by the server.
QString escaped(const QString& text);

/// A reply body as text; nothing when it is not valid UTF-8.
std::optional<QString> utf8Text(const QByteArray& bytes);

} // namespace queryvalue
