#pragma once

#include "common/APIRouter.h"
#include "common/JsonDecode.h"
#include "common/RequestFailure.h"
#include "platform/core/network/HttpSession.h"

#include <QByteArray>
#include <QJsonValue>

#include <functional>
#include <optional>
#include <utility>

/// The reply of a route that carries nothing the caller reads (adminLog): any JSON object.
struct EmptyResponse {
    static std::optional<EmptyResponse> decode(const QJsonValue& value, QString* error = nullptr);
};

/// Sends routed requests on the shared HTTP session and decodes their replies.
class APIClient
{
public:
    template <class T>
    using Completion = std::function<void(const std::optional<T>& value, const std::optional<RequestFailure>& error)>;

    APIClient() = delete;

    /// Sends the route. Only 2xx replies are decoded as T; any other status fails with a
    /// ServerStatus failure after the server's error object has raised its notice. `completion`
    /// runs exactly once on the main thread, with a value or with the failure (transport, status,
    /// decoding). Returns the request's id (it can be cancelled through the session).
    template <JsonDecodable T>
    static platform::HttpSession::RequestId performRequest(const APIRouter& route, Completion<T> completion)
    {
        return send(route, [completion = std::move(completion)](const QByteArray& body,
                                                                 const std::optional<RequestFailure>& failure) {
            if (failure) {
                completion(std::nullopt, failure);
                return;
            }
            QString why;
            std::optional<T> value = JsonDecode::decodeDocument<T>(body, &why);
            if (!value)
                completion(std::nullopt, RequestFailure::decoding(why));
            else
                completion(value, std::nullopt);
        });
    }

    /// performRequest waiting on the calling thread (a worker) for the decoded reply or the failure,
    /// instead of completing on the main thread, which a worker must never wait for.
    template <typename T>
    static std::pair<std::optional<T>, std::optional<RequestFailure>> performRequestAndWait(const APIRouter& route)
    {
        const auto [body, failure] = sendAndWait(route);
        if (failure)
            return {std::nullopt, failure};
        QString why;
        std::optional<T> value = JsonDecode::decodeDocument<T>(body, &why);
        if (!value)
            return {std::nullopt, RequestFailure::decoding(why)};
        return {value, std::nullopt};
    }

    /// Fetches the speed-test file of size 10 and reports 10.0 divided by the seconds it took. A transport failure or a reply other than 2xx gives (0, failure).
    /// `completion` runs on the main thread.
    static void downloadSpeedTest(std::function<void(double speed, const std::optional<RequestFailure>& error)> completion);

    /// The validation of a routed reply: nothing for 2xx; otherwise the server's error object
    /// raises its notice ("providerUnathorized", "azureADAuthError") and the reply fails by status.
    static std::optional<RequestFailure> validate(const platform::HttpResponse& reply);

private:
    using RawCompletion = std::function<void(const QByteArray& body, const std::optional<RequestFailure>& failure)>;
    static platform::HttpSession::RequestId send(const APIRouter& route, RawCompletion completion);
    static std::pair<QByteArray, std::optional<RequestFailure>> sendAndWait(const APIRouter& route);
};
