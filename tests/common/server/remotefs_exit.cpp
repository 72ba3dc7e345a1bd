// Ends an application whose last BKHRemoteFS reference sits in an event it never handled: the
// instance goes while the application drops its pending events. Prints "ended" once the
// application object is gone; a hang there is what the calling test looks for.

#include "common/BKHAPIClient.h"
#include "common/BKHRemoteFS.h"

#include <QCoreApplication>
#include <QUrl>

#include <cstdio>

int main(int argc, char** argv)
{
    {
        QCoreApplication application(argc, argv);
        auto remoteFS = BKHRemoteFS::create(BKHAPIClient(QUrl(QStringLiteral("http://127.0.0.1:9")), QStringLiteral("token")));
        QMetaObject::invokeMethod(&application, [remoteFS] {}, Qt::QueuedConnection);
    }
    std::printf("ended\n");
    return 0;
}
