#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

/// The public-link limits of a path. Every key is required; a missing key or a value of the
/// wrong JSON type fails the whole reply.
struct SettingsMapperResponse {
    bool publicSharingPasswordIsRequired = false;
    bool publicSharingAllowDownload = false;
    bool publicSharingAllowUpload = false;
    bool publicSharingAllowFolderSharing = false;
    bool publicSharingAllowEdit = false;
    qint64 publicSharingLinkExpiresAfterDays = 0;
    /// 0 or less: no limit.
    qint64 publicSharingMaxNumberOfDownloads = 0;

    static std::optional<SettingsMapperResponse> decode(const QJsonValue& value,
                                                        QString* error = nullptr);
    QJsonObject encode() const;
};

/// The created public link ("ShareLink", required).
struct PublicShareLink {
    QString shareLink;

    static std::optional<PublicShareLink> decode(const QJsonValue& value, QString* error = nullptr);
    QJsonObject encode() const;
};
