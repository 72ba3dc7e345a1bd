#pragma once

#include "common/BKHError.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

namespace platform {
struct HttpResponse;
}

/// Why a server request failed, as the throwing methods of BKHRemoteFS throw it and the routed
/// requests report it: a transport error (with its URL-loading code), a refusal by status, a reply
/// that does not decode, or a program error (a BKHError or a POSIX error).
class RequestFailure : public std::exception
{
public:
    enum class Kind {
        TimedOut,
        Cancelled,
        Network,
        InvalidRequest,
        ServerStatus,
        Decoding,
        Program,
    };

    /// The domain of transport errors; codes as the URL-loading system numbers them
    /// (-1001 timed out, -999 cancelled, -1000 bad address, -1005 connection lost).
    static inline const QString urlErrorDomain = QStringLiteral("NSURLErrorDomain");
    static inline const QString serverStatusDomain = QStringLiteral("com.brackenhold.HTTPStatus");

    /// The transport error of an exchange (`response.isTransportError()` must hold).
    static RequestFailure transport(const platform::HttpResponse& response);
    /// A reply refused by its HTTP status.
    static RequestFailure serverStatus(int status);
    static RequestFailure decoding(const QString& why);
    static RequestFailure invalidRequest(const QString& why);
    static RequestFailure program(const BKHError& error);
    static RequestFailure program(const DomainError& error);

    Kind kind() const { return m_kind; }
    /// The HTTP status for ServerStatus, else 0.
    int status() const { return m_status; }
    /// The program error, when the failure is one of BKHError's cases.
    const std::optional<BKHError>& bkhError() const { return m_bkhError; }
    /// The failure as an error object (domain, code, localized description).
    const DomainError& domainError() const { return m_domainError; }
    QString localizedDescription() const { return m_domainError.localizedDescription(); }

    const char* what() const noexcept override { return m_what.constData(); }

private:
    RequestFailure(Kind kind, DomainError error);

    Kind m_kind;
    int m_status = 0;
    std::optional<BKHError> m_bkhError;
    DomainError m_domainError;
    QByteArray m_what;
};
