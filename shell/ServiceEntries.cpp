/*
 * Carries out named requests on file paths: picking an upload folder, sharing inside or outside
 * the company, co-editing and opening. A request can be taken from the command line and sent over
 * the session bus to a running copy, where one dispatcher chooses the handler by service name.
 * Handlers test the path first; those that must ask the server put that call on a serial queue and
 * finish on the main thread. The answer crosses threads in a shared pointer that the work fills
 * before the completion reads it.
 */
#include "shell/ServiceEntries.h"

#include "browser/OpenRoute.h"
#include "browser/ShareLink.h"
#include "browser/ShareWindows.h"
#include "common/BKHAPIClient.h"
#include "common/BKHFileUtils.h"
#include "common/BKHItem.h"
#include "common/BKHRemoteFS.h"
#include "common/FileSystemInfo.h"
#include "common/JsonDecode.h"
#include "common/ServerAPI.h"
#include "common/Session.h"
#include "common/ShareKind.h"
#include "common/Version.h"
#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/core/Queues.h"
#include "shell/StatusBarController.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QPointer>

namespace {

const QString notOnDrive = QStringLiteral(
    "Alert - This feature is only available for files located on your company server shares.\nPlease copy your files "
    "to the server if you wish to access them with the Mapped Drive application features.");

/// P relative to the mount: the mount removed, then the "/" that followed it.
QString driveRelative(const QString& path)
{
    // With the mount "/mnt/drive", "/mnt/drive/Share/a.docx" becomes "/Share/a.docx" and then
    // "Share/a.docx". Test the path with onDrive() first: one from elsewhere would merely lose its
    // first character.
    QString relative = path;
    relative.remove(cloudStorageMountPath());
    return relative.mid(1);
}

bool onDrive(const QString& path)
{
    const QString mount = cloudStorageMountPath();
    // The added slash keeps a neighbour such as "/mnt/drive2" from passing as part of
    // "/mnt/drive".
    return path == mount || path.startsWith(mount + u'/');
}

} // namespace

ServiceEntries::ServiceEntries(StatusBarController* statusBarController, QObject* parent)
    : QObject(parent)
    , m_statusBarController(statusBarController)
{
}

ServiceEntries::~ServiceEntries() = default;

bool ServiceEntries::registerOnBus()
{
    // Only slots marked scriptable are exported, so other public slots stay off the bus.
    return QDBusConnection::sessionBus().registerObject(QString::fromLatin1(objectPath), this,
                                                        QDBusConnection::ExportScriptableSlots);
}

// Takes the first request out of the arguments together with everything after it: {"app", "-x",
// "--service", "upload", "/a"} gives the service "upload" with the path "/a" and leaves {"app",
// "-x"}. Options meant for the application must therefore come before the request.
std::optional<ServiceEntries::Request> ServiceEntries::takeRequest(QStringList& arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        Request request;
        QStringList rest = arguments.mid(i + 1);
        if (argument == QLatin1String("--service")) {
            // "--service" without a name is no request, and the arguments stay as they were.
            if (rest.isEmpty())
                return std::nullopt;
            request.service = rest.takeFirst();
        } else if (argument == QLatin1String("--open")) {
            request.service = QStringLiteral("open");
        } else {
            continue;
        }
        request.paths = rest;
        // `argument` refers into the old list and must not be used after this assignment.
        arguments = arguments.mid(0, i);
        return request;
    }
    return std::nullopt;
}

bool ServiceEntries::forwardToRunningCopy(const QString& service, const QStringList& paths)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("com.brackenhold.mac"), QString::fromLatin1(objectPath),
                                                       QString::fromLatin1(interfaceName), QStringLiteral("Service"));
    call << service << paths;
    // Blocks the calling thread for up to ten seconds. An error reply, a timeout or the lack of a
    // running copy all come back as false.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void ServiceEntries::Service(const QString& service, const QStringList& paths)
{
    // The paths are only ever looked at as paths: nothing in them picks what is done.
    const std::optional<QString> first = paths.isEmpty() ? std::nullopt : std::optional<QString>(paths.first());
    BKH_LOG_INFO(QStringLiteral("service ") + service);
    // A name that matches none of these has no effect beyond the log line above.
    if (service == QLatin1String("upload"))
        handleUploader(first);
    else if (service == QLatin1String("share"))
        handleServices(first);
    else if (service == QLatin1String("public-share"))
        handlePublicShare(first);
    else if (service == QLatin1String("coedit"))
        handleCoEdit(first);
    else if (service == QLatin1String("open"))
        openUrls(paths);
}

void ServiceEntries::showAlert(const QString& title, const QString& text)
{
    // The controller may be gone; the signal is emitted either way, so listeners learn of each
    // alert.
    if (m_statusBarController)
        m_statusBarController->showAlert(title, text);
    emit alertShown(title, text);
}

// Runs `work` on the serial queue and then `done` on the main thread. `work` may outlast this
// object, so it should capture shared values and not `this`; `done` may use `this`, because it is
// dropped once the object is gone.
void ServiceEntries::runOffThread(std::function<void()> work, std::function<void()> done)
{
    // The queue is created at the first request, and being serial it runs requests one after
    // another in the order they were made.
    if (!m_queue)
        m_queue = std::make_unique<platform::SerialQueue>(QStringLiteral("services"), platform::Priority::UserInitiated);
    ++m_requestsInFlight;
    QPointer<ServiceEntries> self(this);
    m_queue->async([work = std::move(work), done = std::move(done), self] {
        work();
        // The pointer is tested on the main thread, in the same step that uses the object, and the
        // counter goes down before `done` runs, so `done` no longer sees its own request as in
        // flight.
        platform::postToMain([self, done] {
            if (!self)
                return;
            --self->m_requestsInFlight;
            done();
        });
    });
}

void ServiceEntries::handleUploader(const std::optional<QString>& path)
{
    std::optional<QString> folder;
    if (path) {
        const QFileInfo info(*path);
        // A file stands for the folder that holds it. Without a path the folder stays unset, and
        // the selection opens with no folder given.
        folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
        if (folder->contains(cloudStorageMountPath()))
            return showAlert(QStringLiteral("Error"), QStringLiteral("Please select folder not inside Brackenhold volume"));
    }
    if (m_statusBarController)
        m_statusBarController->showUploaderSelection(folder);
}

void ServiceEntries::handleServices(const std::optional<QString>& path)
{
    if (!path)
        return;
    const QString p = *path;
    if (!BKHItem::isAllowedItem(p) || BKHFileUtils().inLocals(p))
        return showAlert(QStringLiteral("Error"), QStringLiteral("Share Internal is disabled for blocked files."));
    const auto client = BKHAPIClient::fromSession();
    QString withoutMount = p;
    withoutMount.remove(cloudStorageMountPath());
    // "/Share/a.docx" splits into "", "Share" and "a.docx"; mid(1) drops the empty part, leaving
    // "Share". For the mount itself nothing is left, and value(0) then gives an empty string where
    // at(0) would be out of range.
    const QString share = withoutMount.split(u'/').mid(1).value(0);
    // Without a client or a share name there is nothing to ask the server; shareInternally() makes
    // its own drive and sign-in checks and gives the fitting message.
    if (!client || share.isEmpty())
        return shareInternally(p);
    // The OneDrive test comes first, as the server answers it.
    auto oneDrive = std::make_shared<bool>(false);
    auto remote = BKHRemoteFS::create(*client);
    runOffThread([remote, share, oneDrive] {
        ServerAPI api(remote);
        *oneDrive = isOneDriveShare(api, share);
    }, [this, oneDrive, p] {
        if (*oneDrive)
            return showAlert(QStringLiteral("Error"), QStringLiteral("Share Internal is disabled for OneDrive shares."));
        shareInternally(p);
    });
}

// Second half of the internal share, reached directly or after the OneDrive test. It fetches the
// client afresh, because the session may have changed while that test was on the queue.
void ServiceEntries::shareInternally(const QString& p)
{
    if (!onDrive(p))
        return showAlert(QStringLiteral("Alert"), notOnDrive);
    const auto client = BKHAPIClient::fromSession();
    // Both branches are of type void, which lets a single return statement show the login or do
    // nothing when there is no controller.
    if (!client)
        return m_statusBarController ? m_statusBarController->showLogin() : void();
    const QString serverPath = u'/' + driveRelative(p);
    const QString base = client->baseUrl().toString();
    // The outer pointer carries the result between the threads; the inner optional tells whether
    // the server gave an identifier.
    auto id = std::make_shared<std::optional<QString>>();
    auto remote = BKHRemoteFS::create(*client);
    runOffThread([remote, serverPath, id] { *id = ServerAPI(remote).GetFileId(serverPath); }, [id, base, serverPath] {
        if (*id)
            ShareWindows::showInternalShare(internalShareLink(base, serverPath, **id));
    });
}

void ServiceEntries::handlePublicShare(const std::optional<QString>& path)
{
    if (!path)
        return;
    const QString p = *path;
    if (!BKHItem::isAllowedItem(p) || BKHFileUtils().inLocals(p))
        return showAlert(QStringLiteral("Error"), QStringLiteral("Share Publicly is disabled for blocked files."));
    const Version version = Session::serverVersion().value_or(Version(6, 3, 0, 0));
    if (version < Version(6, 4, 0, 29))
        return showAlert(QStringLiteral("Error"), QStringLiteral("Share Publicly is not supported by this server version"));
    if (p.contains(QLatin1String("[restricted]")) && QFileInfo(p).suffix() == QLatin1String("bkh"))
        return showAlert(QStringLiteral("Error"), QStringLiteral("Share Publicly is not supported for restricted shares"));
    if (!onDrive(p))
        return showAlert(QStringLiteral("Alert"), notOnDrive);
    // "Share" has one part and is refused, "Share/a.docx" has two and goes on. Empty parts are
    // skipped, so "Share/" still counts as one.
    const QString relative = driveRelative(p);
    // The depth test counts below the mount: the drive root or a share at its top is refused.
    if (relative.split(u'/', Qt::SkipEmptyParts).size() <= 1)
        return showAlert(QStringLiteral("Public Share"),
                         QStringLiteral("Public Sharing feature is not available with the root directory."));
    const auto client = BKHAPIClient::fromSession();
    if (!client)
        return m_statusBarController ? m_statusBarController->showLogin() : void();
    // The kind comes from the drive's own item, never from the name.
    const bool isFolder = QFileInfo(p).isDir();
    auto allowed = std::make_shared<bool>(false);
    auto remote = BKHRemoteFS::create(*client);
    // The server has the last word on the item; the checks above only spare it requests that are
    // bound to be refused.
    runOffThread([remote, relative, allowed] { *allowed = remote->isPublicSharingAllowed(relative); },
                 [this, relative, isFolder, allowed] {
                     if (*allowed)
                         ShareWindows::showPublicShare(relative, isFolder);
                     else
                         showAlert(QStringLiteral("Public Share"), QStringLiteral("Public Share for this item is disabled."));
                 });
}

void ServiceEntries::handleCoEdit(const std::optional<QString>& path)
{
    if (!path)
        return;
    const QString p = *path;
    if (!isOfficeDocument(p))
        return showAlert(QStringLiteral("Error"), QStringLiteral("Co Edit only available for MS Office files."));
    if (!onDrive(p))
        return showAlert(QStringLiteral("Alert"), notOnDrive);
    const auto client = BKHAPIClient::fromSession();
    // The token goes into the request address below, so a client without one is sent to the login
    // as well.
    if (!client || !client->token())
        return m_statusBarController ? m_statusBarController->showLogin() : void();
    // "/mnt/drive/Share/a.docx" becomes "/Share/a.docx" and then "\Share\a.docx"; the leading
    // backslash stays.
    QString serverPath = u'/' + driveRelative(p);
    serverPath.replace(u'/', u'\\');
    const std::optional<QUrl> url = BKHRemoteFS::makeURL(client->endpointAddress(QStringLiteral("/api/v1/file/GetFileInfo")),
                                                         {{QStringLiteral("sessionId"), *client->token()},
                                                          {QStringLiteral("path"), serverPath}});
    if (!url)
        return;
    auto remote = BKHRemoteFS::create(*client);
    auto data = std::make_shared<std::optional<QByteArray>>();
    runOffThread([remote, url, data] { *data = remote->sendSynchronousGet(*url); }, [this, data, p] {
        const auto disabled = [this] { showAlert(QStringLiteral("CoEdit"), QStringLiteral("CoEdit for this item is disabled.")); };
        // No answer, an answer that cannot be decoded and an item without an edit address all end
        // in the same alert; only the decoding failure is logged here.
        if (!*data)
            return disabled();
        QString why;
        const std::optional<FileSystemInfoEx3> info = JsonDecode::decodeDocument<FileSystemInfoEx3>(**data, &why);
        if (!info) {
            BKH_LOG_ERROR(QStringLiteral("handleCoEdit(_:userData:error:) ") + why);
            return disabled();
        }
        // A missing provider becomes an empty string, which matches neither name below and leaves
        // the decision to WopiEditUrl.
        const QString provider = info->ProviderType.value_or(QString());
        // These two providers are tried first with their own Office address. When it is absent,
        // control falls through to the WOPI test instead of ending in the alert.
        if (provider == QLatin1String("SharePoint") || provider == QLatin1String("OneDrive")) {
            if (const std::optional<QUrl> office = info->officeEditURL())
                return openAddressInBrowser(*office);
        }
        // WopiEditUrl is only tested for presence; openMappedFile() starts the opening from the
        // path, with its own session and version checks.
        if (info->WopiEditUrl)
            return openMappedFile({p});
        disabled();
    });
}

void ServiceEntries::openUrls(const QStringList& paths)
{
    BKH_LOG_INFO(QStringLiteral("open urls: ") + paths.join(QStringLiteral(", ")));
    if (paths.isEmpty())
        return;
    // Only the first path is opened; the others appear in the log line alone.
    const QString first = paths.first();
    if (QFileInfo(first).suffix() == QLatin1String("bkh")) {
        // Only the drive's own placeholders name a share.
        if (!onDrive(first))
            return;
        // "/mnt/drive/Share [restricted].bkh" loses the mount and then the ending, and the browser
        // is shown "/Share" with its leading slash.
        QString share = first;
        share.remove(cloudStorageMountPath());
        share.remove(QStringLiteral(" [restricted].bkh"));
        if (m_statusBarController)
            m_statusBarController->showBrowser(share);
        return;
    }
    openMappedFile({first});
}

void ServiceEntries::openMappedFile(const QStringList& paths)
{
    const auto client = BKHAPIClient::fromSession();
    // Checked again here because this is reached both from openUrls() and from the end of a queued
    // co-edit request, by which time the user may have signed out.
    if (!client || !Session::token())
        return m_statusBarController ? m_statusBarController->showLogin() : void();
    if (paths.isEmpty())
        return;
    if (!onDrive(paths.first()))
        return;
    QStringList encoded;
    // Names are brought to one composed Unicode form before encoding, so an accent stored as a
    // separate mark gives the same address as a precomposed letter. The slash is exempt from
    // encoding to keep the folders apart: "Share/My file.docx" becomes "Share/My%20file.docx".
    for (const QString& path : paths)
        encoded.append(QString::fromLatin1(QUrl::toPercentEncoding(driveRelative(path).normalized(QString::NormalizationForm_KC), "/")));
    const Version version = Session::serverVersion().value_or(Version(6, 0, 0, 0));
    auto remote = BKHRemoteFS::create(*client);
    if (version >= Version(6, 0, 1, 43))
        remote->openWopiEditUrl(encoded);
    else
        remote->openFileInOfficeOnline(encoded, true);
}
