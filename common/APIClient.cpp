#include "common/APIClient.h"

#include "common/NotificationController.h"
#include "platform/core/Log.h"
#include "platform/core/MainThread.h"

#include <QElapsedTimer>

std::optional<EmptyResponse> EmptyResponse::decode(const QJsonValue& value, QString* error)
{
    if (!value.isObject()) {
        if (error)
            *error = QStringLiteral("expected an object");
        return std::nullopt;
    }
    return EmptyResponse{};
}

std::optional<RequestFailure> APIClient::validate(const platform::HttpResponse& reply)
{
    if (reply.isSuccessStatus())
        return std::nullopt;
    if (!reply.body.isEmpty())
        NotificationController::postServerErrorNotice(reply.body);
    BKH_LOG_INFO(QStringLiteral("HTTP response %1 from %2").arg(reply.status).arg(platform::logSafeUrl(reply.url)));
    return RequestFailure::serverStatus(reply.status);
}

platform::HttpSession::RequestId APIClient::send(const APIRouter& route, RawCompletion completion)
{
    const std::optional<platform::HttpRequest> request = route.asURLRequest();
    if (!request) {
        platform::postToMain([completion = std::move(completion)] {
            completion({}, RequestFailure::invalidRequest(QStringLiteral("no server address for the request")));
        });
        return 0;
    }
    return platform::HttpSession::shared().sendAsync(
        *request, [completion = std::move(completion)](const platform::HttpResponse& reply) {
            if (reply.isTransportError()) {
                completion({}, RequestFailure::transport(reply));
                return;
            }
            completion(reply.body, validate(reply));
        });
}

std::pair<QByteArray, std::optional<RequestFailure>> APIClient::sendAndWait(const APIRouter& route)
{
    const std::optional<platform::HttpRequest> request = route.asURLRequest();
    if (!request)
        return {{}, RequestFailure::invalidRequest(QStringLiteral("no server address for the request"))};
    const platform::HttpResponse reply = platform::HttpSession::shared().send(*request);
    if (reply.isTransportError())
        return {{}, RequestFailure::transport(reply)};
    return {reply.body, validate(reply)};
}

void APIClient::downloadSpeedTest(std::function<void(double, const std::optional<RequestFailure>&)> completion)
{
    const std::optional<platform::HttpRequest> request = APIRouter::downloadTest(10).asURLRequest();
    auto fail = [completion](const RequestFailure& failure) {
        BKH_LOG_ERROR(failure.localizedDescription());
        completion(0, failure);
    };
    if (!request) {
        platform::postToMain([fail] { fail(RequestFailure::invalidRequest(QStringLiteral("no server address"))); });
        return;
    }
    QElapsedTimer elapsed;
    elapsed.start();
    platform::HttpSession::shared().sendAsync(*request, [completion, fail, elapsed](const platform::HttpResponse& reply) {
        if (reply.isTransportError()) {
            fail(RequestFailure::transport(reply));
            return;
        }
        // An error page measures nothing.
        if (!reply.isSuccessStatus()) {
            fail(RequestFailure::serverStatus(reply.status));
            return;
        }
        const double seconds = std::max(elapsed.nsecsElapsed() / 1e9, 1e-9);
        completion(10.0 / seconds, std::nullopt);
    });
}
