/*
 * Keeps the local-edit sessions and stands in for the browser window by revealing the mounted
 * drive.
 */
#include "shell/DLPController.h"

#include "common/Session.h"
#include "platform/core/Log.h"
#include "shell/FileManager.h"

DLPController::DLPController(QObject* parent)
    : QObject(parent)
{
}

DLPController::~DLPController()
{
    cleanup();
}

void DLPController::reloadShares()
{
}

void DLPController::open(const QString& path, bool)
{
    BKH_LOG_INFO(QStringLiteral("open: ") + path);
    loading = false;
}

void DLPController::refreshCurrentItem()
{
}

void DLPController::cleanup()
{
    // as_const keeps the loop from detaching the shared map.
    for (const auto& controller : std::as_const(localEditControllers))
        controller->cleanup();
    localEditControllers.clear();
}

void DLPController::showWindow()
{
    BKH_LOG_INFO(QStringLiteral("the browser window is not there yet; revealing the drive instead"));
    FileManager::reveal(cloudStorageMountPath());
}

void DLPController::closeWindow()
{
    emit windowClosed();
}

std::shared_ptr<LocalEditController> DLPController::editLocally(const QString& serverPath)
{
    // Normalising makes different spellings share one session key: "/Docs/a.txt" and
    // "//Docs/a.txt" both become "Docs\a.txt".
    QString key = QString(serverPath).replace(u'/', u'\\');
    while (key.startsWith(u'\\'))
        key.remove(0, 1);
    auto controller = LocalEditController::create(Session::serverURL().value_or(QString()), key);
    localEditControllers.insert(key, controller);
    // A weak pointer, so a pending download does not keep its session alive: if cleanup() has
    // dropped the last owner, the late answer opens nothing.
    std::weak_ptr<LocalEditController> weak = controller;
    controller->initiateDownload(true, true, [weak](const QString& localFile, const QUrl& localDir, bool downloaded) {
        if (const auto self = weak.lock(); self && downloaded)
            self->startEditing(localFile, localDir);
    });
    return controller;
}
