#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The server's brand logo as its sign-in page carries it, and the length the server reports.
namespace BrandLogo {

/// What the sign-in page's logo element holds.
struct PageLogo {
    /// The decoded bytes of an inline PNG data address.
    std::optional<QByteArray> inlineBytes;
    /// The server path the element links to.
    std::optional<QString> link;
};

/// The logo of the sign-in page's HTML: nothing without the element or its end, or with an
/// inline payload that is not strict Base64.
std::optional<PageLogo> extractLogo(const QString& contents);

/// The logo length reply: an optional sign and digits only; nothing otherwise.
std::optional<qint64> parseLength(const QByteArray& body);

} // namespace BrandLogo
