#pragma once

#include "signin/twofactor/DuoClient.h"

namespace duo {

/// The eight calls of the Auth API under "/auth/v2/", signed. Each returns at once; its completion
/// gets the parsed reply once. Optional texts that are empty are left out of the request.
class Auth : public Client
{
public:
    using Client::Client;

    virtual void ping(JSONCompletion completion);
    virtual void check(JSONCompletion completion);
    /// An "image/..." reply arrives as its bytes, anything else as parsed JSON.
    virtual void logo(JSONCompletion completion);
    virtual void enroll(const QString& username, qint64 validSeconds, qint64 bypassCodes, JSONCompletion completion);
    virtual void enrollStatus(const QString& userID, const QString& activationCode, JSONCompletion completion);
    virtual void preAuth(const QString& username, const QString& userID, const QString& ipAddress,
                         const QString& trustedDeviceToken, JSONCompletion completion);
    virtual void auth(const QString& factor, const QString& username, const QString& userID,
                      const QString& ipAddress, bool asynchronous, const QString& type,
                      const QString& displayUsername, const QString& pushInfo, const QString& device,
                      const QString& passcode, JSONCompletion completion);
    virtual void authStatus(const QString& txid, JSONCompletion completion);

    /// The parameters each call sends (the routed variant adds "sessionId" to two of them).
    static DuoParameters enrollParameters(const QString& username, qint64 validSeconds, qint64 bypassCodes);
    static DuoParameters preAuthParameters(const QString& username, const QString& userID,
                                           const QString& ipAddress, const QString& trustedDeviceToken);
    static DuoParameters authParameters(const QString& factor, const QString& username, const QString& userID,
                                        const QString& ipAddress, bool asynchronous, const QString& type,
                                        const QString& displayUsername, const QString& pushInfo,
                                        const QString& device, const QString& passcode);

protected:
    /// The completion of the logo call: raw bytes for an image reply.
    static RawCompletion logoCompletion(JSONCompletion completion);
};

/// The same calls sent through the company file server, unsigned, to its relay under
/// "/api/v1/duo/"; the user's session goes with pre-authentication and authentication.
class SecureAuth : public Auth
{
public:
    SecureAuth(const QString& ikey, const QString& skey, const QString& host, const QString& userAgent);

    /// Written once, right after construction; never logged.
    QString sessionId() const;
    void setSessionId(const QString& sessionId);

    void duoAPICall(const QString& method, const QString& path, const DuoParameters& params,
                    RawCompletion completion) override;
    /// The request to "https://" + host + uri; the headers are not used.
    platform::HttpRequest createSessionAndRequest(const QString& method, const QString& uri, const Headers& headers,
                                                  const QString& body) const override;

    void ping(JSONCompletion completion) override;
    void check(JSONCompletion completion) override;
    void logo(JSONCompletion completion) override;
    void enroll(const QString& username, qint64 validSeconds, qint64 bypassCodes, JSONCompletion completion) override;
    void enrollStatus(const QString& userID, const QString& activationCode, JSONCompletion completion) override;
    void preAuth(const QString& username, const QString& userID, const QString& ipAddress,
                 const QString& trustedDeviceToken, JSONCompletion completion) override;
    void auth(const QString& factor, const QString& username, const QString& userID, const QString& ipAddress,
              bool asynchronous, const QString& type, const QString& displayUsername, const QString& pushInfo,
              const QString& device, const QString& passcode, JSONCompletion completion) override;
    void authStatus(const QString& txid, JSONCompletion completion) override;

private:
    void withSession(DuoParameters& params) const;

    mutable std::mutex m_sessionMutex;
    QString m_sessionId;
};

} // namespace duo
