#include "common/NotificationController.h"

#include "common/Preferences.h"
#include "common/Session.h"
#include "platform/core/Notifications.h"

#include <QJsonDocument>
#include <QJsonObject>

void NotificationController::postProviderUnauthorized(const QString& authenticationUrl)
{
    Preferences::set(Preferences::Value(authenticationUrl), Preferences::Key::authUrlKey);
    platform::DistributedNotificationCenter::instance().post(QStringLiteral("providerUnathorized"));
}

void NotificationController::postServerErrorNotice(const QByteArray& body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return;
    const QJsonObject object = document.object();
    const QJsonValue message = object.value(QStringLiteral("ExceptionMessage"));
    if (!message.isString())
        return;
    const QJsonValue authenticationUrl = object.value(QStringLiteral("AuthenticationUrl"));
    if (message.toString() == QLatin1String("IOProviderUnathorized") && authenticationUrl.isString()) {
        postProviderUnauthorized(authenticationUrl.toString());
        return;
    }
    if (message.toString() == QLatin1String("User is not authorized to perform this operation.")
        && Session::shouldPostAzureADAuthErrorNotice()) {
        platform::DistributedNotificationCenter::instance().post(QStringLiteral("azureADAuthError"),
                                                                 message.toString());
    }
}
