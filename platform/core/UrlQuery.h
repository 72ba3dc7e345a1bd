#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace platform {

/// Percent-escapes every character but the ASCII letters, digits and "-._~/?", as UTF-8
/// ("a b\\c" -> "a%20b%5Cc").
QString percentEscapeQuery(const QString& text);

/// An application/x-www-form-urlencoded body: pairs joined by "&", key and value by "=",
/// blanks as "+", every other character but ASCII letters, digits and "*-._" escaped.
QByteArray formUrlEncode(const QList<QPair<QString, QString>>& pairs);

} // namespace platform
