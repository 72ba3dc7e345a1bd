/*
 * Reads the logo element out of the sign-in page and the logo's length out of a reply body.
 * extractLogo searches for fixed marker strings instead of parsing HTML, so attribute order and
 * spacing must match them exactly. A result holds either inline bytes or a link, never both.
 */
#include "signin/BrandLogo.h"

namespace BrandLogo {

namespace {

const QString shortMarker = QStringLiteral("<img id=\"LogoImage\" class=\"logoImage\" src=\"");
const QString inlineMarker = QStringLiteral("<img id=\"LogoImage\" class=\"logoImage\" src=\"data:image/png;base64,");
const QString endMarker = QStringLiteral("\" />");

bool isStrictBase64(const QString& text)
{
    // Full padding is required. An empty text passes, so an empty payload gives empty bytes, not
    // nullopt.
    if (text.size() % 4 != 0)
        return false;
    for (const QChar c : text) {
        const bool alphabet = (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+') || c == QLatin1Char('/')
            || c == QLatin1Char('=');
        if (!alphabet)
            return false;
    }
    return true;
}

} // namespace

std::optional<PageLogo> extractLogo(const QString& contents)
{
    if (!contents.contains(shortMarker))
        return std::nullopt;
    PageLogo logo;
    // The inline marker begins with the short one, so it has to be tried first; otherwise the
    // whole data address would be returned as a link.
    const qsizetype inlineAt = contents.indexOf(inlineMarker);
    if (inlineAt >= 0) {
        const qsizetype start = inlineAt + inlineMarker.size();
        const qsizetype end = contents.indexOf(endMarker, start);
        if (end < 0)
            return std::nullopt;
        const QString payload = contents.mid(start, end - start);
        if (!isStrictBase64(payload))
            return std::nullopt;
        const auto decoded = QByteArray::fromBase64Encoding(payload.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        logo.inlineBytes = *decoded;
        return logo;
    }
    const qsizetype start = contents.indexOf(shortMarker) + shortMarker.size();
    const qsizetype end = contents.indexOf(endMarker, start);
    if (end < 0)
        return std::nullopt;
    logo.link = contents.mid(start, end - start);
    return logo;
}

std::optional<qint64> parseLength(const QByteArray& body)
{
    qsizetype start = (body.startsWith('+') || body.startsWith('-')) ? 1 : 0;
    // Stops an empty body and a lone sign.
    if (body.size() == start)
        return std::nullopt;
    for (qsizetype i = start; i < body.size(); ++i) {
        if (body.at(i) < '0' || body.at(i) > '9')
            return std::nullopt;
    }
    bool ok = false;
    // Only a value out of range can still fail: 9223372036854775808 is one too large for qint64
    // and gives nullopt. A negative number is returned as it is.
    const qint64 value = body.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

} // namespace BrandLogo
