#pragma once

#include "common/RequestFailure.h"
#include "signin/ServerConfig.h"
#include "signin/twofactor/DuoAuthAPI.h"
#include "signin/twofactor/DuoRecords.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

/// The two-factor client of one sign-in: the direct client (signed calls to the two-factor
/// service) or the routed one (unsigned calls to the file server with the user's session), with
/// each reply's "response" object read into its record.
///
/// ping(), check() and preAuth() block the calling thread until the reply, at most
/// replyWaitLimit(); call them from a worker, never from a window's thread nor from a completion
/// of a two-factor call. The factor calls return at once and complete on a worker thread.
class BKHDuoAuth
{
public:
    using AuthCompletion =
        std::function<void(const std::optional<AuthResponse>& response, const std::optional<RequestFailure>& error)>;

    /// The product token of the routed client; the routed calls send no headers, so it never goes out.
    static inline const QString routedUserAgent = QStringLiteral("duo_api_swift/2.0.1");

    /// The direct client: the settings' host and keys, their "AKey" as the User-Agent.
    explicit BKHDuoAuth(const TwoFactorAuthSettings& settings);
    /// Calls go through `auth`.
    explicit BKHDuoAuth(std::shared_ptr<duo::Auth> auth);
    /// The routed client: `host` is the file server's address without its scheme.
    BKHDuoAuth(const QString& host, const QString& sessionId);

    std::shared_ptr<duo::Auth> auth() const { return m_auth; }

    TimeResponse ping();
    TimeResponse check();
    /// Sends the user name only (and, routed, the session).
    PreAuthResponse preAuth(const QString& username);

    void push(const QString& username, const QString& device, AuthCompletion completion);
    void phone(const QString& username, const QString& device, AuthCompletion completion);
    void sms(const QString& username, const QString& device, AuthCompletion completion);
    void passcode(const QString& username, const QString& passcode, AuthCompletion completion);

    /// The longest a blocking call waits: every send the client may make at the session's request
    /// time-out, the pauses between them, and a margin. Then it throws a time-out.
    std::chrono::milliseconds replyWaitLimit() const;
    void setReplyWaitLimitForTesting(std::chrono::milliseconds limit);

    /// The record under the reply's "response", or why there is none: the transport failure, a body
    /// that was not JSON, the service's "FAIL" message, or the decoding error.
    template <class Record>
    static Record unwrap(const duo::JSONReply& reply);

private:
    duo::JSONReply waitFor(const std::function<void(duo::Auth::JSONCompletion)>& call) const;
    void factor(const QString& factor, const QString& username, const QString& device, const QString& passcode,
                AuthCompletion completion);

    std::shared_ptr<duo::Auth> m_auth;
    std::optional<std::chrono::milliseconds> m_waitLimit;
};
