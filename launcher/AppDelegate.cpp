#include "launcher/AppDelegate.h"

#include "platform/core/Notifications.h"
#include "platform/core/OwnExecutables.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QProcess>
#include <QTimer>

#include <syslog.h>

namespace launcher {

void consoleLog(const QString& text)
{
    ::syslog(LOG_NOTICE, "%s", text.toUtf8().constData());
}

namespace {

QString mainAppId()
{
    return QString::fromLatin1(AppDelegate::mainAppIdentifier);
}

// The unique bus name that holds the application's name now; empty when nobody does.
QString mainAppOwner()
{
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (!bus)
        return QString();
    const QDBusReply<QString> owner = bus->serviceOwner(mainAppId());
    return owner.isValid() ? owner.value() : QString();
}

} // namespace

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent)
{
}

AppDelegate::~AppDelegate()
{
    if (m_observer)
        platform::DistributedNotificationCenter::instance().removeObserver(m_observer);
}

void AppDelegate::applicationDidFinishLaunching()
{
    QTimer::singleShot(0, this, &AppDelegate::launchMainAppIfNeeded);
}

void AppDelegate::launchMainAppIfNeeded()
{
    // The bus name is exact text, so a name differing in case is another program.
    if (!mainAppOwner().isEmpty()) {
        terminate();
        return;
    }

    m_observer = platform::DistributedNotificationCenter::instance().observe(
        QString::fromLatin1(killNoticeName), [this](const QString& object) { onKillNotice(object); });
    QDBusConnection::sessionBus().registerService(QString::fromLatin1(launcherIdentifier));

    const QString path = mainExecutablePath();
    if (path.isEmpty() || !QProcess::startDetached(path, {}))
        consoleLog(QStringLiteral("Failed to run ") + path);
}

void AppDelegate::terminate()
{
    consoleLog(QStringLiteral("Terminate"));
    QCoreApplication::quit();
}

QString AppDelegate::mainExecutablePath()
{
    return platform::OwnExecutables::find(QString::fromLatin1(mainExecutableName));
}

void AppDelegate::onKillNotice(const QString& object)
{
    if (object != mainAppId())
        return;
    // Any of our programs may post; only the process that holds the application's name speaks
    // for the application.
    const QString sender = platform::DistributedNotificationCenter::instance().deliveringSender();
    if (sender.isEmpty() || sender != mainAppOwner()) {
        consoleLog(QStringLiteral("Ignoring a quit notice from ") + (sender.isEmpty() ? QStringLiteral("unknown") : sender));
        return;
    }
    terminate();
}

} // namespace launcher
