#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

/// The server's reply to the upload-link request. Both keys are required. The expiry stays
/// text: nothing reads it.
struct UploadLinkResponse {
    QString link;         ///< "Link": the pre-authorised address; a credential, never logged whole
    QString expiresOnUtc; ///< "ExpiresOnUtc"

    static std::optional<UploadLinkResponse> decode(const QJsonValue& value, QString* error = nullptr);
    QJsonObject encode() const;
};
