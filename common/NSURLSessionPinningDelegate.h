#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <functional>
#include <optional>

/// The server's certificates as a TLS handshake presents them, leaf first, and the host name
/// they must be good for.
struct ServerTrust {
    QList<QSslCertificate> certificateChain;
    QString hostName;
};

/// What a session asks its delegate about a connection: the kind of authentication and, for
/// the server-trust kind, the server's trust.
struct URLAuthenticationChallenge {
    static constexpr const char* serverTrustMethod = "NSURLAuthenticationMethodServerTrust";
    QString authenticationMethod;
    std::optional<ServerTrust> serverTrust;
};

/// A credential that says: go on with this server trust.
struct URLCredential {
    ServerTrust trust;
};

enum class AuthChallengeDisposition { useCredential, performDefaultHandling, cancelAuthenticationChallenge, rejectProtectionSpace };

/// Answers server-trust challenges by pinning: a chain that verifies and ends in a certificate
/// held byte for byte by one of the ".der" files directly in the delegate's folder is trusted;
/// everything else is cancelled. No session of the application is made with it.
class NSURLSessionPinningDelegate
{
public:
    using CompletionHandler = std::function<void(AuthChallengeDisposition, const std::optional<URLCredential>&)>;

    /// `bundleRoot`: the folder whose ".der" files hold the pinned certificates.
    explicit NSURLSessionPinningDelegate(QString bundleRoot);

    /// Calls `completionHandler` once, before returning. Files that cannot be read are skipped.
    void didReceiveChallenge(const URLAuthenticationChallenge& challenge, const CompletionHandler& completionHandler) const;

    /// True when the chain verifies for its host against the trusted authorities
    /// (QSslConfiguration's default ones).
    static bool evaluate(const ServerTrust& trust);

private:
    bool isPinned(const QByteArray& certificate) const;

    QString m_bundleRoot;
};
