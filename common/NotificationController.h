#pragma once

#include <QByteArray>
#include <QString>

/// Posts the program-wide notices that the server's replies call for.
class NotificationController
{
public:
    NotificationController() = delete;

    /// Stores the address under the preference "authUrlKey", then posts the distributed
    /// notice "providerUnathorized" (no object).
    static void postProviderUnauthorized(const QString& authenticationUrl);

    /// The notice of a server error object (a JSON object with a text "ExceptionMessage"):
    /// "IOProviderUnathorized" with a text "AuthenticationUrl" posts "providerUnathorized";
    /// "User is not authorized to perform this operation." posts "azureADAuthError" with that
    /// text as its object, at most once per 20 seconds. Any other body posts nothing.
    static void postServerErrorNotice(const QByteArray& body);
};
