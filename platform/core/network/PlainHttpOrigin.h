#pragma once

#include <QUrl>

#include <optional>

namespace platform {

/// Where plain http may go: loopback addresses (local test servers), and the one server origin
/// (scheme, host and port) the user chose to reach unencrypted after a warning. That origin lives
/// in the shared settings, so the drive host allows exactly what the application allows.
bool isPlainHttpAllowed(const QUrl& url);

/// The confirmed origin as "http://host:port"; nothing when none was confirmed.
std::optional<QUrl> confirmedPlainHttpOrigin();
/// Remembers `url`'s origin as confirmed, replacing any earlier one; nothing forgets it.
void setConfirmedPlainHttpOrigin(const std::optional<QUrl>& url);
/// Same scheme, host and port (the scheme's default port when none is given).
bool isSamePlainHttpOrigin(const QUrl& a, const QUrl& b);

/// The shared settings key that holds the confirmed origin.
inline constexpr const char* plainHttpOriginKey = "confirmedPlainHttpOrigin";

} // namespace platform
