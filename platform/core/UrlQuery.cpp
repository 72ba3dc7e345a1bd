#include "platform/core/UrlQuery.h"

namespace platform {

namespace {

bool isAsciiAlphaNumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void appendEscaped(QByteArray& out, char c)
{
    static const char hex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    out.append('%');
    out.append(hex[byte >> 4]);
    out.append(hex[byte & 0x0F]);
}

QByteArray formComponent(const QString& text)
{
    QByteArray out;
    for (const char c : text.toUtf8()) {
        if (isAsciiAlphaNumeric(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out.append(c);
        else if (c == ' ')
            out.append('+');
        else
            appendEscaped(out, c);
    }
    return out;
}

} // namespace

QString percentEscapeQuery(const QString& text)
{
    QByteArray out;
    for (const char c : text.toUtf8()) {
        if (isAsciiAlphaNumeric(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/'
            || c == '?')
            out.append(c);
        else
            appendEscaped(out, c);
    }
    return QString::fromLatin1(out);
}

QByteArray formUrlEncode(const QList<QPair<QString, QString>>& pairs)
{
    QByteArray body;
    for (const auto& [key, value] : pairs) {
        if (!body.isEmpty())
            body.append('&');
        body.append(formComponent(key));
        body.append('=');
        body.append(formComponent(value));
    }
    return body;
}

} // namespace platform
