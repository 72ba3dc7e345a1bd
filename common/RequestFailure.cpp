#include "common/RequestFailure.h"

#include "platform/core/network/HttpResponse.h"

#include <QNetworkReply>

namespace {

DomainError makeError(const QString& domain, qint64 code, const QString& description)
{
    DomainError error;
    error.domain = domain;
    error.code = code;
    error.userInfo.insert(DomainError::localizedDescriptionKey, description);
    return error;
}

qint64 urlErrorCode(const platform::HttpResponse& response)
{
    switch (response.error) {
    case platform::HttpError::TimedOut:
        return -1001;
    case platform::HttpError::Cancelled:
        return -999;
    case platform::HttpError::InvalidRequest:
        return -1000;
    case platform::HttpError::None:
    case platform::HttpError::Network:
        break;
    }
    switch (QNetworkReply::NetworkError(response.networkErrorCode)) {
    case QNetworkReply::HostNotFoundError:
        return -1003;
    case QNetworkReply::ConnectionRefusedError:
        return -1004;
    case QNetworkReply::SslHandshakeFailedError:
        return -1200;
    default:
        return -1005;
    }
}

} // namespace

RequestFailure::RequestFailure(Kind kind, DomainError error)
    : m_kind(kind), m_domainError(std::move(error))
{
    m_what = QStringLiteral("%1 %2: %3")
                 .arg(m_domainError.domain)
                 .arg(m_domainError.code)
                 .arg(m_domainError.localizedDescription())
                 .toUtf8();
}

RequestFailure RequestFailure::transport(const platform::HttpResponse& response)
{
    Kind kind = Kind::Network;
    switch (response.error) {
    case platform::HttpError::TimedOut:
        kind = Kind::TimedOut;
        break;
    case platform::HttpError::Cancelled:
        kind = Kind::Cancelled;
        break;
    case platform::HttpError::InvalidRequest:
        kind = Kind::InvalidRequest;
        break;
    case platform::HttpError::None:
    case platform::HttpError::Network:
        break;
    }
    const QString text = response.errorText.isEmpty() ? QStringLiteral("The network connection was lost.")
                                                      : response.errorText;
    return RequestFailure(kind, makeError(urlErrorDomain, urlErrorCode(response), text));
}

RequestFailure RequestFailure::serverStatus(int status)
{
    RequestFailure failure(Kind::ServerStatus,
                           makeError(serverStatusDomain, status,
                                     QStringLiteral("The server refused the request (HTTP status %1).").arg(status)));
    failure.m_status = status;
    return failure;
}

RequestFailure RequestFailure::decoding(const QString& why)
{
    return RequestFailure(Kind::Decoding,
                          makeError(QStringLiteral("NSCocoaErrorDomain"), 4864,
                                    QStringLiteral("The data couldn't be read because it isn't in the correct format. %1")
                                        .arg(why)
                                        .trimmed()));
}

RequestFailure RequestFailure::invalidRequest(const QString& why)
{
    return RequestFailure(Kind::InvalidRequest, makeError(urlErrorDomain, -1000, why));
}

RequestFailure RequestFailure::program(const BKHError& error)
{
    RequestFailure failure(Kind::Program, error.toDomainError());
    failure.m_bkhError = error;
    return failure;
}

RequestFailure RequestFailure::program(const DomainError& error)
{
    return RequestFailure(Kind::Program, error);
}
