// Opening files: the route choice and the five routes.

#include "browser/DLPController.h"
#include "browser/BrowserAlert.h"
#include "browser/BrowserTransfers.h"
#include "browser/DriveAccess.h"
#include "browser/OpenRoute.h"

#include "common/BKHAPIClient.h"
#include "common/BKHRemoteFS.h"
#include "common/BrowserAddress.h"
#include "common/Preferences.h"
#include "common/Session.h"
#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/core/Queues.h"
#include "platform/core/Workspace.h"

#include <QPointer>
#include <QProcess>
#include <QStandardPaths>

namespace {

/// Whether a program takes addresses of this scheme (the desktop's scheme-handler default).
bool schemeHandled(const QString& scheme)
{
    // Without the xdg-mime tool the answer is no, and openAddressInBrowser then opens the web
    // address instead.
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (xdgMime.isEmpty())
        return false;
    QProcess query;
    query.start(xdgMime, {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/") + scheme});
    // The wait is capped at three seconds so that a hung tool cannot block the queue behind it.
    // After the kill, a second short wait lets the process end before query is destroyed.
    if (!query.waitForFinished(3000)) {
        query.kill();
        query.waitForFinished(1000);
        return false;
    }
    // A zero exit code alone is not enough: if the output is blank after trimming, no default
    // handler was named.
    return query.exitCode() == 0 && !query.readAllStandardOutput().trimmed().isEmpty();
}

// Makes no check of its own. openAddressInBrowser has already passed the address, or the web
// address inside it, through mayOpenInBrowser, and a new caller has to do the same.
void openCheckedAddress(const QUrl& target)
{
    platform::Workspace::shared()->openUrl(target, [](bool opened) {
        if (opened)
            BKH_LOG_INFO(QStringLiteral("default browser was successfully opened"));
        else
            BKH_LOG_ERROR(QStringLiteral("open office online error: can't decode fileId"));
    });
}

// Takes off one slash at most, so "/Share/a.txt" and "Share/a.txt" lead to the same key in
// localEditControllers.
QString withoutLeadingSlash(const QString& path)
{
    return path.startsWith(u'/') ? path.mid(1) : path;
}

} // namespace

// Replaces the drive; null means none. The mount path is cleared first, so that transfers do not
// go on using the path of the previous drive. A new path comes only through the followMount
// callback.
void DLPController::setDriveAccess(std::shared_ptr<DriveAccess> drive)
{
    m_drive = std::move(drive);
    BrowserTransfers* transfers = BrowserTransfers::of(this);
    transfers->setMountPath(std::nullopt);
    if (!m_drive)
        return;
    // Items leave through the mount while the drive serves it, else as staged downloads.
    QPointer<BrowserTransfers> target(transfers);
    // Kept for comparison only and not dereferenced. A late callback from a drive that has since
    // been replaced no longer matches m_drive and is dropped.
    const DriveAccess* followed = m_drive.get();
    m_drive->followMount([this, target, followed](const std::optional<QString>& mountPath) {
        if (target && m_drive.get() == followed)
            target->setMountPath(mountPath);
    });
}

void DLPController::showAlert(const QString& title, const QString& text)
{
    BKH_LOG_INFO(QStringLiteral("alert: ") + title + QStringLiteral(" - ") + text);
    openWindowAlert(this, title, text);
    emit alertShown(title, text);
}

void DLPController::openAddress(const QUrl& url)
{
    openAddressInBrowser(url);
}

// Opens an address only if mayOpenInBrowser accepts it, and drops a refused one without a message.
// Ordinary addresses open at once; those with an "ms-" scheme open later, after a query on a
// background queue.
void openAddressInBrowser(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme.startsWith(QLatin1String("ms-"))) {
        // An Office co-authoring address: judged by the web address inside it, which is what
        // opens when no Office program takes the scheme.
        const std::optional<QUrl> web = coEditWebAddress(url);
        // An address with no web address inside it cannot be judged, so it is dropped even if a
        // program would take its scheme.
        if (!web || !mayOpenInBrowser(*web))
            return;
        // Asking the desktop runs a program that may take seconds: not on the window's thread.
        // The queue lives as long as the process.
        static platform::SerialQueue* const schemeQueries =
            new platform::SerialQueue(QStringLiteral("scheme handlers"), platform::Priority::UserInitiated);
        // The values are copied in because the job outlives this call. An "ms-word" address goes
        // to the desktop unchanged if xdg-mime names a program for it, otherwise the web address
        // inside it is opened. The opening itself goes back to the main thread.
        schemeQueries->async([url, web = *web, scheme] {
            const QUrl target = schemeHandled(scheme) ? url : web;
            platform::postToMain([target] { openCheckedAddress(target); });
        });
        return;
    }
    if (mayOpenInBrowser(url))
        openCheckedAddress(url);
}

void DLPController::openItem(const DLPItemRef& item)
{
    if (!item)
        return;
    // Sent before the route is chosen, so listeners also hear of items for which the route turns
    // out to be Nothing.
    emit openItemRequested(item);
    // The order of the tests matters: m_drive may be null and must be tested before it is called.
    const bool driveAvailable = Preferences::doubleClickDefault() && m_drive && m_drive->available();
    switch (chooseOpenRoute(*item, Preferences::doubleClickDefault(), driveAvailable, Session::viewerFileTypes())) {
    case OpenRoute::Nothing:
        return;
    case OpenRoute::CoEditLink:
        // The link is read without a test, so chooseOpenRoute may return CoEditLink only for an
        // item that has a coEditUrl.
        openAddress(*item->coEditUrl);
        return;
    case OpenRoute::Drive:
        openFPFile(item);
        return;
    case OpenRoute::LocalEdit:
        startLocalEdit(item);
        return;
    case OpenRoute::OfficeOnline:
        openOnline(item);
        return;
    case OpenRoute::Viewer:
        openInDocumentViewer(item->fullPath);
        return;
    case OpenRoute::NotViewable:
        showAlert(QStringLiteral("Brackenhold"), QStringLiteral("This file type is not available to view via Restricted Shares"));
        return;
    }
}

// Opens the file through the drive in three steps: download, look up the path the user sees, open
// that path. Each step starts in the callback of the one before, and an error ends the chain with
// a log entry.
void DLPController::openFPFile(const DLPItemRef& item)
{
    if (!item || item->downloadDisabled)
        return;
    if (!m_drive || !m_drive->available())
        return startLocalEdit(item);
    // Cuts the first character whatever it is, so fullPath must begin with a separator:
    // "/Share/a.txt" gives "Share/a.txt".
    const QString identifier = item->fullPath.mid(1);
    // The callback holds its own reference, so this drive lives until the download has reported
    // back, even if setDriveAccess replaces m_drive in the meantime.
    std::shared_ptr<DriveAccess> drive = m_drive;
    drive->requestDownload(identifier, [drive, identifier](const std::optional<QString>& error) {
        if (error) {
            BKH_LOG_ERROR(QStringLiteral("openFPFile download error: ") + *error);
            return;
        }
        drive->userVisiblePath(identifier, [](const std::optional<QString>& path, const std::optional<QString>& error) {
            if (!path) {
                BKH_LOG_ERROR(QStringLiteral("openFPFile no user visible URL: ") + error.value_or(QString()));
                return;
            }
            platform::Workspace::shared()->openUrl(QUrl::fromLocalFile(*path));
        });
    });
}

// Keeps one controller per path, so a file opened twice goes on with the same session. A stored
// controller is returned as it is, even if Session::serverURL has changed since it was made.
std::shared_ptr<LocalEditController> DLPController::localEditController(const DLPItemRef& item)
{
    const QString key = withoutLeadingSlash(item->fullPath);
    if (const auto existing = localEditControllers.value(key))
        return existing;
    auto controller = LocalEditController::create(Session::serverURL().value_or(QString()), item->fullPath);
    localEditControllers.insert(key, controller);
    return controller;
}

void DLPController::startLocalEdit(const DLPItemRef& item)
{
    // A restricted file is never copied out of the browser.
    if (!item || item->downloadDisabled)
        return;
    const auto controller = localEditController(item);
    // localEditControllers holds the owning reference. A strong one inside the callback could keep
    // the controller alive through itself if it stores that callback.
    std::weak_ptr<LocalEditController> weak = controller;
    QPointer<DLPController> self(this);
    const QString name = item->Name;
    controller->initiateDownload(true, true, [weak, self, name](const QString& localFile, const QUrl& localDir, bool downloaded) {
        const auto session = weak.lock();
        if (!session)
            return;
        if (downloaded) {
            session->startEditing(localFile, localDir, [self, name](bool opened) {
                if (!opened && self)
                    self->showAlert(QStringLiteral("Brackenhold"), QStringLiteral("No program could open “%1”.").arg(name));
            });
            return;
        }
        // Editing an empty or partial copy would write it over the server's file on save.
        if (self)
            self->showAlert(QStringLiteral("Brackenhold"), QStringLiteral("The file “%1” could not be downloaded.").arg(name));
    });
}

// Expects a non-null item. The one-time password must arrive before the address can be built, so
// the opening happens in the callback. An item without a wopiLink goes to the document viewer.
void DLPController::openOnline(const DLPItemRef& item)
{
    if (!item->wopiLink)
        return openInDocumentViewer(item->fullPath);
    const auto client = BKHAPIClient::fromSession();
    if (!client)
        return;
    const auto remote = BKHRemoteFS::create(*client);
    const QString wopiLink = *item->wopiLink;
    QPointer<DLPController> self(this);
    remote->generateOneTimePassword([self, wopiLink](const std::optional<RequestFailure>& error, const std::optional<QString>& password) {
        if (error || !password || password->isEmpty() || !self)
            return;
        if (const std::optional<QUrl> url = officeOnlineAddress(wopiLink, *password))
            self->openAddress(*url);
    });
}

// Needs both a client and a session token, otherwise nothing opens. The finished address still
// passes through mayOpenInBrowser by way of openAddress.
void DLPController::openInDocumentViewer(const QString& path)
{
    const auto client = BKHAPIClient::fromSession();
    const std::optional<QString> token = Session::token();
    if (!client || !token)
        return;
    if (const std::optional<QUrl> url = viewerAddress(client->baseUrl(), *token, viewerSignatureKey(), path))
        openAddress(*url);
}

void DLPController::editLocallyPressed()
{
    if (m_menuSelectedItem && m_menuSelectedItem->IsFile)
        startLocalEdit(m_menuSelectedItem);
}

void DLPController::coEditPressed()
{
    if (m_menuSelectedItem && m_menuSelectedItem->coEditUrl)
        openAddress(*m_menuSelectedItem->coEditUrl);
}

void DLPController::openOnlinePressed()
{
    if (!m_menuSelectedItem || !m_menuSelectedItem->IsFile)
        return;
    // The file type decides first, so a file with a wopiLink still gets the alert if the viewer
    // does not show its type.
    if (viewerShows(m_menuSelectedItem->fullPath, Session::viewerFileTypes()))
        openOnline(m_menuSelectedItem);
    else
        showAlert(QStringLiteral("Brackenhold"), QStringLiteral("This file type is not available to view via Restricted Shares"));
}
