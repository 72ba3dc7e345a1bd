#pragma once

#include <optional>

/// The sign-in kind the login window offers.
enum class SSOState {
    unknown = 0, ///< the server has not been checked; only Connect
    regular = 1, ///< user name and password
    sso = 2,     ///< the server's web sign-in page
    azure = 3,   ///< the server's custom login provider (the Microsoft button)
};

/// Nothing for a raw value outside 0 to 3.
inline std::optional<SSOState> ssoStateFromRaw(int raw)
{
    if (raw < 0 || raw > 3)
        return std::nullopt;
    return SSOState(raw);
}
