#pragma once

#include <QString>

#include <optional>

/// Told once when the two-factor device window closes; `success` after an allowed authentication.
class DuoAuthViewDelegate
{
public:
    virtual ~DuoAuthViewDelegate() = default;
    virtual void duoAuthWindowClosed(bool success) = 0;
};

/// Told once when the enrolment window closes; `success` when OK was pressed.
class DuoEnrollViewDelegate
{
public:
    virtual ~DuoEnrollViewDelegate() = default;
    virtual void duoEnrollWindowClosed(bool success) = 0;
};

/// Told of every finished page of the web two-factor window: the session of its final page, or
/// nothing (with the load error when a page could not be loaded; the window then closes).
class AuthDelegate
{
public:
    virtual ~AuthDelegate() = default;
    virtual void authFinished(const std::optional<QString>& sessionId, const std::optional<QString>& error) = 0;
    /// The user closed the window before its final page.
    virtual void authWindowClosed() = 0;
};
