/*
 * Maps each two-factor operation to an HTTP method, a path and a set of parameters, and passes
 * them to the request machinery of the Client base. The static parameter builders are shared by
 * Auth and SecureAuth, so both send the same fields for an operation. SecureAuth overrides the
 * calls to use its own paths, adds the session id to pre-authentication and authentication, and
 * replaces duoAPICall() and createSessionAndRequest() so that its requests go out without a
 * signature. Its session id is shared state behind a mutex and has to be set before those two
 * calls for it to be sent.
 */
#include "signin/twofactor/DuoAuthAPI.h"

#include <QUrl>

namespace duo {

namespace {

// Leaves an empty value out altogether, so the server sees an absent parameter and not one present
// but blank.
void putIfNotEmpty(DuoParameters& params, const QString& key, const QString& value)
{
    if (!value.isEmpty())
        params.insert(key, value);
}

} // namespace

// Zero stands for "not given" in both numbers. For example, ("anna", 3600, 0) yields username=anna
// and valid_secs=3600, with no bypass_codes.
DuoParameters Auth::enrollParameters(const QString& username, qint64 validSeconds, qint64 bypassCodes)
{
    DuoParameters params;
    putIfNotEmpty(params, QStringLiteral("username"), username);
    if (validSeconds != 0)
        params.insert(QStringLiteral("valid_secs"), QString::number(validSeconds));
    if (bypassCodes != 0)
        params.insert(QStringLiteral("bypass_codes"), QString::number(bypassCodes));
    return params;
}

// Every field is optional here, and nothing checks that a user name or a user id is present;
// giving one of them is up to the caller.
DuoParameters Auth::preAuthParameters(const QString& username, const QString& userID, const QString& ipAddress,
                                      const QString& trustedDeviceToken)
{
    DuoParameters params;
    putIfNotEmpty(params, QStringLiteral("username"), username);
    putIfNotEmpty(params, QStringLiteral("user_id"), userID);
    putIfNotEmpty(params, QStringLiteral("ipaddr"), ipAddress);
    putIfNotEmpty(params, QStringLiteral("trusted_device_token"), trustedDeviceToken);
    return params;
}

// "factor" and "async" go out in every request, the rest only when filled. A push for "anna" to
// device "D1" gives factor=push, async=0, username=anna and device=D1.
DuoParameters Auth::authParameters(const QString& factor, const QString& username, const QString& userID,
                                   const QString& ipAddress, bool asynchronous, const QString& type,
                                   const QString& displayUsername, const QString& pushInfo, const QString& device,
                                   const QString& passcode)
{
    DuoParameters params;
    params.insert(QStringLiteral("factor"), factor);
    // The flag travels as the text "1" or "0", since parameters are texts. With "0" the server
    // answers once the factor has been decided.
    params.insert(QStringLiteral("async"), asynchronous ? QStringLiteral("1") : QStringLiteral("0"));
    putIfNotEmpty(params, QStringLiteral("username"), username);
    putIfNotEmpty(params, QStringLiteral("user_id"), userID);
    putIfNotEmpty(params, QStringLiteral("ipaddr"), ipAddress);
    putIfNotEmpty(params, QStringLiteral("type"), type);
    putIfNotEmpty(params, QStringLiteral("display_username"), displayUsername);
    putIfNotEmpty(params, QStringLiteral("pushinfo"), pushInfo);
    putIfNotEmpty(params, QStringLiteral("device"), device);
    putIfNotEmpty(params, QStringLiteral("passcode"), passcode);
    return params;
}

// Wraps a JSON completion so that it can take a raw reply. Only a reply that arrived, without a
// transport error and with an "image/" content type, is delivered as bytes; errors and everything
// else go through jsonReply(), so the caller gets failures in the usual form. An empty completion
// is tolerated and the reply dropped.
Client::RawCompletion Auth::logoCompletion(JSONCompletion completion)
{
    return [completion = std::move(completion)](const platform::HttpResponse& reply) {
        if (!completion)
            return;
        const QByteArray type = reply.header("Content-Type");
        if (!reply.isTransportError() && reply.hasResponse() && type.startsWith("image/")) {
            JSONReply image;
            image.image = reply.body;
            completion(image);
            return;
        }
        completion(jsonReply(reply));
    };
}

void Auth::ping(JSONCompletion completion)
{
    duoJSONAPICall(QStringLiteral("GET"), QStringLiteral("/auth/v2/ping"), {}, std::move(completion));
}

void Auth::check(JSONCompletion completion)
{
    duoJSONAPICall(QStringLiteral("GET"), QStringLiteral("/auth/v2/check"), {}, std::move(completion));
}

void Auth::logo(JSONCompletion completion)
{
    // Uses the raw call and not the JSON one, because a successful reply is picture data that
    // would fail to parse.
    duoAPICall(QStringLiteral("GET"), QStringLiteral("/auth/v2/logo"), {}, logoCompletion(std::move(completion)));
}

void Auth::enroll(const QString& username, qint64 validSeconds, qint64 bypassCodes, JSONCompletion completion)
{
    duoJSONAPICall(QStringLiteral("POST"), QStringLiteral("/auth/v2/enroll"),
                   enrollParameters(username, validSeconds, bypassCodes), std::move(completion));
}

void Auth::enrollStatus(const QString& userID, const QString& activationCode, JSONCompletion completion)
{
    // Both values are sent even when empty, unlike the optional texts of the other builders.
    const DuoParameters params{{QStringLiteral("user_id"), userID}, {QStringLiteral("activation_code"), activationCode}};
    duoJSONAPICall(QStringLiteral("POST"), QStringLiteral("/auth/v2/enroll_status"), params, std::move(completion));
}

void Auth::preAuth(const QString& username, const QString& userID, const QString& ipAddress,
                   const QString& trustedDeviceToken, JSONCompletion completion)
{
    duoJSONAPICall(QStringLiteral("POST"), QStringLiteral("/auth/v2/preauth"),
                   preAuthParameters(username, userID, ipAddress, trustedDeviceToken), std::move(completion));
}

// With `asynchronous` false the completion may be long in coming, as the reply waits for the user
// to act on the device. With true, the reply brings a transaction id to pass to authStatus().
void Auth::auth(const QString& factor, const QString& username, const QString& userID, const QString& ipAddress,
                bool asynchronous, const QString& type, const QString& displayUsername, const QString& pushInfo,
                const QString& device, const QString& passcode, JSONCompletion completion)
{
    duoJSONAPICall(QStringLiteral("POST"), QStringLiteral("/auth/v2/auth"),
                   authParameters(factor, username, userID, ipAddress, asynchronous, type, displayUsername, pushInfo,
                                  device, passcode),
                   std::move(completion));
}

void Auth::authStatus(const QString& txid, JSONCompletion completion)
{
    duoJSONAPICall(QStringLiteral("GET"), QStringLiteral("/auth/v2/auth_status"), {{QStringLiteral("txid"), txid}},
                   std::move(completion));
}

// ---- SecureAuth ----

SecureAuth::SecureAuth(const QString& ikey, const QString& skey, const QString& host, const QString& userAgent)
    : Auth(ikey, skey, host, userAgent)
{
}

// Returns a copy made under the lock, so a caller on another thread never reads the text while
// setSessionId() is changing it.
QString SecureAuth::sessionId() const
{
    std::lock_guard lock(m_sessionMutex);
    return m_sessionId;
}

void SecureAuth::setSessionId(const QString& sessionId)
{
    std::lock_guard lock(m_sessionMutex);
    m_sessionId = sessionId;
}

// Reads the id through sessionId(), which takes the mutex itself. Holding m_sessionMutex around
// this call would deadlock, since std::mutex is not recursive. With no session set, nothing is
// added.
void SecureAuth::withSession(DuoParameters& params) const
{
    putIfNotEmpty(params, QStringLiteral("sessionId"), sessionId());
}

// Sends the request without computing a signature or any headers. The parameters are still
// normalised and put in canonical form, then placeParameters() fills the URI and the body
// according to the method. Retries start from the shortest back-off pause.
void SecureAuth::duoAPICall(const QString& method, const QString& path, const DuoParameters& params,
                            RawCompletion completion)
{
    QString uri;
    QString body;
    placeParameters(method, path, duoCanonicalParameters(duoNormalizeParameters(params)), &uri, &body);
    makeRequestWithRetry(createSessionAndRequest(method, uri, {}, body), std::move(completion), initialWaitMS);
}

// `host()` must come without a scheme, and `uri` must start with "/", because the three parts are
// simply joined. The headers argument is left unnamed as it is ignored.
platform::HttpRequest SecureAuth::createSessionAndRequest(const QString& method, const QString& uri,
                                                          const Headers&, const QString& body) const
{
    // Strict parsing leaves a malformed address invalid; the tolerant mode would quietly repair
    // it, for instance by escaping a stray "%".
    platform::HttpRequest request(method.toUtf8(), QUrl(QStringLiteral("https://") + host() + uri, QUrl::StrictMode));
    // A request without a body, such as the parameterless GET of ping(), gets no content type.
    if (!body.isEmpty()) {
        request.body = body.toUtf8();
        // What the platform's own session puts on a body it is given without a type.
        request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    }
    return request;
}

void SecureAuth::ping(JSONCompletion completion)
{
    duoJSONAPICall(QStringLiteral("GET"), QStringLiteral("/api/v1/duo/ping"), {}, std::move(completion));
}

void SecureAuth::check(JSONCompletion completion)
{
    duoJSONAPICall(QStringLiteral("GET"), QStringLiteral("/api/v1/duo/check"), {}, std::move(completion));
}

void SecureAuth::logo(JSONCompletion completion)
{
    duoAPICall(QStringLiteral("GET"), QStringLiteral("/api/v1/duo/logo"), {}, logoCompletion(std::move(completion)));
}

void SecureAuth::enroll(const QString& username, qint64 validSeconds, qint64 bypassCodes, JSONCompletion completion)
{
    duoJSONAPICall(QStringLiteral("POST"), QStringLiteral("/api/v1/duo/enroll"),
                   enrollParameters(username, validSeconds, bypassCodes), std::move(completion));
}

void SecureAuth::enrollStatus(const QString& userID, const QString& activationCode, JSONCompletion completion)
{
    const DuoParameters params{{QStringLiteral("user_id"), userID}, {QStringLiteral("activation_code"), activationCode}};
    duoJSONAPICall(QStringLiteral("POST"), QStringLiteral("/api/v1/duo/enroll_status"), params, std::move(completion));
}

// Takes the same parameters as the direct call and adds the session before sending, which lets the
// file server tie the request to the signed-in user.
void SecureAuth::preAuth(const QString& username, const QString& userID, const QString& ipAddress,
                         const QString& trustedDeviceToken, JSONCompletion completion)
{
    DuoParameters params = preAuthParameters(username, userID, ipAddress, trustedDeviceToken);
    withSession(params);
    duoJSONAPICall(QStringLiteral("POST"), QStringLiteral("/api/v1/duo/preauth"), params, std::move(completion));
}

// The session is added after the shared builder has run, so authParameters() stays the same for
// both clients and the direct one never sends a "sessionId".
void SecureAuth::auth(const QString& factor, const QString& username, const QString& userID,
                      const QString& ipAddress, bool asynchronous, const QString& type,
                      const QString& displayUsername, const QString& pushInfo, const QString& device,
                      const QString& passcode, JSONCompletion completion)
{
    DuoParameters params = authParameters(factor, username, userID, ipAddress, asynchronous, type, displayUsername,
                                          pushInfo, device, passcode);
    withSession(params);
    duoJSONAPICall(QStringLiteral("POST"), QStringLiteral("/api/v1/duo/auth"), params, std::move(completion));
}

void SecureAuth::authStatus(const QString& txid, JSONCompletion completion)
{
    duoJSONAPICall(QStringLiteral("GET"), QStringLiteral("/auth/v2/auth_status"), {{QStringLiteral("txid"), txid}},
             std::move(completion));
}

} // namespace duo
