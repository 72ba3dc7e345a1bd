#pragma once

#include <QString>

/// Posts the program-wide notices that carry more than their name.
class NotificationController
{
public:
    NotificationController() = delete;

    /// Stores the address under the preference "authUrlKey", then posts the distributed
    /// notice "providerUnathorized" (no object).
    static void postProviderUnauthorized(const QString& authenticationUrl);
};
