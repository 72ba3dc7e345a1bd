// A second process of ours for the platform tests.
//   write-settings SUITE PREFIX COUNT   stores PREFIX<i> = i for i < COUNT, one write each
//   post-notice NAME OBJECT             posts the notice, prints "posted", then stays
//                                       connected until its standard input closes
//   temporary-directory                 prints privateTemporaryDirectory()

#include "platform/core/Notifications.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/SystemInfo.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

namespace {

int writeSettings(const QStringList& args)
{
    if (args.size() != 3)
        return 2;
    platform::SettingsStore store(args[0]);
    const int count = args[2].toInt();
    for (int i = 0; i < count; ++i) {
        if (!store.set(args[1] + QString::number(i), qint64(i)))
            return 1;
    }
    return 0;
}

int postNotice(QCoreApplication& app, const QStringList& args)
{
    if (args.size() != 2)
        return 2;
    if (!platform::DistributedNotificationCenter::instance().post(args[0], args[1]))
        return 1;
    // A round trip to the bus daemon makes sure the signal has left before we report it.
    QDBusConnection::sessionBus().interface()->serviceOwner(QStringLiteral("org.freedesktop.DBus"));
    std::printf("posted\n");
    std::fflush(stdout);
    // Receivers look up the sender while it is still connected.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    return app.exec();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return 2;
    const QString command = args.takeFirst();
    if (command == u"write-settings")
        return writeSettings(args);
    if (command == u"post-notice")
        return postNotice(app, args);
    if (command == u"temporary-directory") {
        std::printf("%s\n", qPrintable(platform::privateTemporaryDirectory()));
        return 0;
    }
    return 2;
}
