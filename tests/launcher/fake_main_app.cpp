// Stands in for Brackenhold beside the launcher: takes the application's bus name, notes that it
// started in the file $BKH_FAKE_APP_MARKER, waits until the launcher is on the bus, posts the quit
// notice once per object listed in $BKH_FAKE_APP_NOTICES ("|"-separated, "-" for no object), notes
// "posted", and runs until it is ended. With "--write-login-item" it only writes the autostart
// entry, as the application's login-item switch does; with "--post-only" it posts the quit notice
// for the application without holding its name, and ends.
#include "platform/core/LoginItem.h"
#include "platform/core/Notifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QTimer>

namespace {

void note(const QString& line)
{
    QFile marker(qEnvironmentVariable("BKH_FAKE_APP_MARKER"));
    if (marker.open(QIODevice::Append))
        marker.write(line.toUtf8() + '\n');
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (app.arguments().contains(QStringLiteral("--write-login-item")))
        return platform::setLoginItemEnabled(true) ? 0 : 1;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (app.arguments().contains(QStringLiteral("--post-only"))) {
        platform::DistributedNotificationCenter::instance().post(QStringLiteral("com.brackenhold.KILLME.msg"),
                                                                 QStringLiteral("com.brackenhold.mac"));
        // The launcher looks the sender up while it is still on the bus.
        QTimer::singleShot(1500, &app, &QCoreApplication::quit);
        return app.exec();
    }
    if (!bus.registerService(QStringLiteral("com.brackenhold.mac")))
        return 3;
    note(QStringLiteral("started"));

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (!bus.interface()->isServiceRegistered(QStringLiteral("com.brackenhold.BKHLauncher")))
            return;
        poll.stop();
        const QString notices = qEnvironmentVariable("BKH_FAKE_APP_NOTICES");
        for (const QString& object : notices.split(u'|', Qt::SkipEmptyParts))
            platform::DistributedNotificationCenter::instance().post(
                QStringLiteral("com.brackenhold.KILLME.msg"), object == u'-' ? QString() : object);
        note(QStringLiteral("posted"));
    });
    poll.start(50);
    QTimer::singleShot(90000, &app, &QCoreApplication::quit);
    return app.exec();
}
