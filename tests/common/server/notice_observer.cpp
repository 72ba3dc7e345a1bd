// Observes distributed notices in a process of its own, as the application observes the drive
// host's: prints "ready" once observing, then "<name> <object>" for each notice it receives, and
// quits after the first (exit 0) or after 60 seconds without one (exit 2).

#include "platform/core/Notifications.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList names = application.arguments().mid(1);
    auto& center = platform::DistributedNotificationCenter::instance();
    for (const QString& name : names) {
        center.observe(name, [name](const QString& object) {
            std::printf("%s %s\n", qPrintable(name), qPrintable(object));
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
    }
    std::printf("ready\n");
    std::fflush(stdout);
    QTimer::singleShot(60000, &application, [] { QCoreApplication::exit(2); });
    return application.exec();
}
