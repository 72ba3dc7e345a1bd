#include "transfers/UploadLinkResponse.h"

#include "common/JsonDecode.h"

std::optional<UploadLinkResponse> UploadLinkResponse::decode(const QJsonValue& value, QString* error)
{
    JsonReader reader(value, QStringLiteral("UploadLinkResponse"));
    UploadLinkResponse response;
    response.link = reader.requiredText(QStringLiteral("Link"));
    response.expiresOnUtc = reader.requiredText(QStringLiteral("ExpiresOnUtc"));
    if (!reader.finish(error))
        return std::nullopt;
    return response;
}

QJsonObject UploadLinkResponse::encode() const
{
    return QJsonObject{{QStringLiteral("Link"), link}, {QStringLiteral("ExpiresOnUtc"), expiresOnUtc}};
}
