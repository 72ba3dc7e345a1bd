/*
 * Answers the platform's requests for single items, file contents and folder listings by asking
 * the server through BKHRemoteFS and turning the answers into FileProviderItem objects. A listing
 * goes from the server through a name and type filter into the ExtensionState cache and from there
 * into an enumerator. Later look-ups use that cache to choose which question to ask first, and a
 * content fetch starts with such a look-up before it downloads. Loading the root copies the app
 * group settings into Session, which the file type filter then reads. Failures become fp::Error
 * values that keep a failed request apart from the answer that nothing is there.
 */
#include "fileprovider/FileProviderExtension.h"

#include "common/BKHAPIClient.h"
#include "common/BKHDateFormatter.h"
#include "common/BKHError.h"
#include "common/BKHFileUtils.h"
#include "common/BKHRemoteFS.h"
#include "common/DriveNotice.h"
#include "common/RequestFailure.h"
#include "common/ServerAPI.h"
#include "common/Session.h"
#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/core/Notifications.h"
#include "platform/core/Queues.h"
#include "platform/core/SettingsStore.h"
#include "transfers/Downloader.h"

#include <QDateTime>
#include <QFile>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>

namespace {

// Takes the place of a creation or write time that a folder record lacks, so the folder still gets
// a date instead of being refused for a missing one.
const QString absentServerDate = QStringLiteral("2001-01-01T00:00:00.00-00:00");

// Seconds since 1 January 2001 UTC, with milliseconds as the fraction. The throttle is both
// started and asked with this value, so the two uses must keep the same scale. It follows the wall
// clock and can jump when the clock is set.
double nowSinceReferenceDate()
{
    static const qint64 referenceMs = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    return double(QDateTime::currentMSecsSinceEpoch() - referenceMs) / 1000.0;
}

/// Calls the completion once; later calls are dropped.
template <typename Completion>
class Once {
public:
    explicit Once(Completion completion) : m_completion(std::move(completion)) {}
    template <typename... Args>
    bool operator()(Args&&... args)
    {
        // The atomic exchange settles a race between threads, such as a cancellation against the
        // end of a download: just one caller reads false and goes on.
        if (m_done.exchange(true))
            return false;
        m_completion(std::forward<Args>(args)...);
        // True tells the caller that its arguments were delivered. fetchContents relies on this to
        // delete a file that nobody took over.
        return true;
    }

private:
    std::atomic<bool> m_done{false};
    Completion m_completion;
};

std::optional<QStringList> textListKey(const platform::SettingsStore& store, const QString& key)
{
    return store.textList(key);
}

// Accepts a setting stored as either kind of number: a stored integer 5 comes back as 5.0. Empty
// when the key holds neither.
std::optional<double> numberKey(const platform::SettingsStore& store, const QString& key)
{
    if (const auto number = store.number(key))
        return number;
    if (const auto integer = store.integer(key))
        return double(*integer);
    return std::nullopt;
}

// Builds the log form of a list: two entries .a and .b give [".a", ".b"], and an empty list gives
// []. Quotes inside an entry are not escaped.
QString listText(const QStringList& list)
{
    QStringList quoted;
    for (const QString& entry : list)
        quoted.append(QLatin1Char('"') + entry + QLatin1Char('"'));
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

std::shared_ptr<FileProviderItem> rootItem(const QString& name, BKHItem::IType type)
{
    // A root share has no server times here, so both dates are the moment of loading and differ
    // from one load to the next.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    auto item = std::make_shared<BKHItem>(type, name, now, now);
    return std::make_shared<FileProviderItem>(item, fp::rootContainer);
}

} // namespace

FileProviderExtension::FileProviderExtension(const fp::Domain& domain, std::shared_ptr<fp::Manager> manager)
    : m_domain(domain)
    , m_manager(std::move(manager))
    , m_throttle(nowSinceReferenceDate())
{
    // The client is null when the settings, server address or token are not there yet;
    // enumerator() tries again later. It has to be made before the working-set enumerator, which
    // is handed this same client.
    m_remoteFS = makeRemoteFS();
    m_workingSetEnumerator = std::make_shared<FileProviderEnumerator>(fp::workingSet, m_remoteFS, this);
    ExtensionState::instance().clearLockedByOther();
}

FileProviderExtension::~FileProviderExtension() = default;

fp::Error FileProviderExtension::bkhError(const QString& message)
{
    return {QStringLiteral("com.brackenhold.ErrorDomain"), 139, QStringLiteral("Unhandled error: ") + message};
}

// serverReached false marks the error as serverUnreachable; the domain, code and text stay the
// same either way.
fp::Error FileProviderExtension::downloadError(bool serverReached)
{
    fp::Error error = bkhError(QStringLiteral("Download error or canceled"));
    error.serverUnreachable = !serverReached;
    return error;
}

// Cuts the identifier at its last backslash: share\dir\a.txt gives share\dir. A name without a
// backslash, such as share, is a root entry, so its parent is the root container.
fp::ItemIdentifier FileProviderExtension::parentIdentifier(const fp::ItemIdentifier& identifier)
{
    const int last = identifier.lastIndexOf(QLatin1Char('\\'));
    return last < 0 ? fp::rootContainer : identifier.left(last);
}

// Builds a new client from the present settings and token on each call, and returns null if the
// store, server, token or a readable address is missing. refreshLockState and loadChildren call it
// directly to work with the current session, while remoteFS() hands out the client kept in the
// member.
std::shared_ptr<BKHRemoteFS> FileProviderExtension::makeRemoteFS() const
{
    const platform::SettingsStore store = platform::SettingsStore::appGroup();
    if (!store.isOpen())
        return nullptr;
    const std::optional<QString> server = store.text(SharedKey::server);
    // The application hands the host its token over the bus; it never lies in the settings.
    const std::optional<QString> token = Session::token();
    if (!server || !token || token->isEmpty())
        return nullptr;
    const std::optional<QUrl> url = BKHAPIClient::parseServerURL(server);
    if (!url)
        return nullptr;
    return BKHRemoteFS::create(BKHAPIClient(*url, *token));
}

// Returns a shared pointer copied under the lock, so the caller can run long requests on it
// without holding the mutex. It may be null and must be checked.
std::shared_ptr<BKHRemoteFS> FileProviderExtension::remoteFS() const
{
    std::lock_guard lock(m_mutex);
    return m_remoteFS;
}

void FileProviderExtension::invalidate()
{
    BKH_LOG_INFO(QStringLiteral("FileProviderExtension called"));
}

// ---- Notices ----

void FileProviderExtension::reportItemError(const fp::ItemIdentifier& identifier)
{
    postThrottledNotification(QStringLiteral("com.brackenhold.fp.error"), identifier);
}

void FileProviderExtension::reportItemSizeError(const fp::ItemIdentifier& identifier)
{
    postThrottledNotification(QStringLiteral("com.brackenhold.fp.size.error"), identifier);
}

void FileProviderExtension::reportUploadError(const fp::ItemIdentifier& identifier, const QString& object)
{
    {
        // Each identifier is told about once, until uploadSucceeded() removes it from the set.
        // This is separate from the throttle that the other notices pass. The lock covers only the
        // set and is released before posting.
        std::lock_guard lock(m_noticedMutex);
        if (m_uploadNoticed.contains(identifier))
            return;
        m_uploadNoticed.insert(identifier);
    }
    // The text is captured by value because the lambda may run on the main thread after this call
    // has returned.
    platform::postToMain([object] {
        platform::DistributedNotificationCenter::instance().post(QStringLiteral("com.brackenhold.fp.error"), object);
    });
}

// Forgets that a failure was told, so the next failure of the same item is posted again.
void FileProviderExtension::uploadSucceeded(const fp::ItemIdentifier& identifier)
{
    std::lock_guard lock(m_noticedMutex);
    m_uploadNoticed.remove(identifier);
}

// Rounds down and never goes below zero: 10.9 gives 10 and -1 gives 0. An empty result means that
// no limit is known, which is not the same as a limit of 0.
std::optional<quint64> FileProviderExtension::fileSizeLimit() const
{
    const std::optional<double> limit = FileProviderItem::sizeLimit();
    if (!limit)
        return std::nullopt;
    return quint64(std::max(0.0, std::floor(*limit)));
}

void FileProviderExtension::reportFileTooLarge(const fp::ItemIdentifier& identifier)
{
    reportItemSizeError(identifier);
}

void FileProviderExtension::reportWriteBackFailure(const fp::ItemIdentifier& identifier, const QString& why)
{
    // Told whatever the retries told before: the save will not reach the server as it stands.
    uploadSucceeded(identifier);
    // Works only because the identifier has just been taken out of the noticed set; otherwise an
    // earlier notice for this item would swallow this one.
    reportUploadError(identifier, identifier + QStringLiteral(": ") + why);
    DriveNotice notice;
    notice.kind = DriveNotice::Kind::unsent;
    notice.identifier = identifier;
    // The reason and the place of the kept file arrive in one text and are split here: "disk full;
    // it was moved to /x/a.txt" gives the reason "disk full" and the kept file "/x/a.txt". The
    // marker must match the wording of the incoming text exactly. Without it the whole text stays
    // the reason and the kept file is empty.
    static const QString movedTo = QStringLiteral("; it was moved to ");
    const qsizetype split = why.lastIndexOf(movedTo);
    notice.why = split < 0 ? why : why.left(split);
    notice.keptFile = split < 0 ? QString() : why.mid(split + movedTo.size());
    postDriveNotice(notice);
}

void FileProviderExtension::postDriveNotice(const DriveNotice& notice)
{
    // Encoded on the calling thread, so the lambda owns plain text and the notice need not outlive
    // the call.
    platform::postToMain([text = notice.encode()] {
        platform::DistributedNotificationCenter::instance().post(QString::fromLatin1(DriveNotice::name), text);
    });
}

// Returns the server first and the user name second, each as an empty string when the setting is
// absent.
std::pair<QString, QString> FileProviderExtension::sessionOwner() const
{
    const platform::SettingsStore store = platform::SettingsStore::appGroup();
    return {store.text(SharedKey::server).value_or(QString()), store.text(SharedKey::userName).value_or(QString())};
}

void FileProviderExtension::postThrottledNotification(const QString& name, const fp::ItemIdentifier& identifier)
{
    // The identifier serves only the throttle's decision. The notification itself carries just its
    // name, so receivers cannot tell from it which item failed.
    if (!m_throttle.request(nowSinceReferenceDate(), identifier))
        return;
    platform::postToMain([name] { platform::DistributedNotificationCenter::instance().post(name); });
}

// ---- Lookup ----

fp::Error FileProviderExtension::failureError(const RequestFailure& failure)
{
    // EIO is the fallback for whatever has no closer code. The two cases below replace the whole
    // error, so the description and the unreachable flag must be set after them.
    fp::Error error = fp::Error::posix(EIO);
    if (failure.kind() == RequestFailure::Kind::TimedOut)
        error = fp::Error::posix(ETIMEDOUT);
    else if (failure.bkhError() && failure.bkhError()->kind() == BKHError::Kind::MaxPathExceeded)
        error = fp::Error::posix(ENAMETOOLONG);
    error.description = failure.localizedDescription();
    // Gateway answers count as an unreachable server along with network failures and time-outs:
    // status 503 sets the flag, while 500 leaves it unset and stays a plain EIO.
    error.serverUnreachable = failure.kind() == RequestFailure::Kind::Network || failure.kind() == RequestFailure::Kind::TimedOut
                              || (failure.kind() == RequestFailure::Kind::ServerStatus && failure.status() >= 502
                                  && failure.status() <= 504);
    return error;
}

// Finds one item in a fixed order: a restricted placeholder from the cache, then a file question
// if the cache knows a file here, then the folder question, then the file question. Each result
// holds either an item or an error, never both. Whatever the server confirms is written back to
// the cache under the identifier asked for.
FileProviderExtension::Lookup FileProviderExtension::lookUp(const fp::ItemIdentifier& identifier)
{
    // The root's placeholders of restricted shares exist only here.
    if (!identifier.contains(QLatin1Char('\\')) && identifier.endsWith(restrictedSuffix)) {
        // The suffix alone is not enough: the cached entry must also lie in the root and be of
        // type File. A share that really bears such a name is cached as Dir and goes on to the
        // server.
        const auto cached = ExtensionState::cachedItem(identifier);
        if (cached && cached->parentItemIdentifier() == fp::rootContainer && cached->remoteItem
            && cached->remoteItem->type == BKHItem::IType::File)
            return {cached, std::nullopt};
    }
    const std::shared_ptr<BKHRemoteFS> client = remoteFS();
    if (!client)
        return {nullptr, fp::Error::noSuchItem()};
    const fp::ItemIdentifier parent = parentIdentifier(identifier);
    // Shared by the early and the late file question, so both refresh the lock state and the cache
    // alike. It captures locals by reference and must not outlive this call.
    const auto fileFound = [&](const std::shared_ptr<BKHItem>& file) -> Lookup {
        auto item = std::make_shared<FileProviderItem>(file, parent);
        if (isOfficeDocument(identifier)) {
            // The server's own path of the file, never its decorated name.
            const auto lockState = client->isLocked2(QLatin1Char('\\') + identifier);
            // If the server gives no answer about the lock, the document counts as not locked by
            // others, and an older true value is overwritten.
            ExtensionState::instance().setLockedByOther(item->itemIdentifier(), lockState && lockState->LockedByOtherSessionId);
        }
        ExtensionState::cacheItem(identifier, item);
        return {item, std::nullopt};
    };
    // A file known here is asked for as a file first (a save's look-ups): one request where the
    // folder's question would come first. Any other answer goes on below, and is not asked again.
    std::optional<ServerLookup<FileSystemInfoEx>> askedFile;
    if (const auto cached = ExtensionState::cachedItem(identifier);
        cached && cached->remoteItem && cached->remoteItem->type == BKHItem::IType::File) {
        askedFile = client->lookUpItemInfo(identifier);
        if (askedFile->failure)
            return {nullptr, failureError(*askedFile->failure)};
        if (const std::shared_ptr<BKHItem> file = BKHRemoteFS::makeItem(askedFile->answer);
            file && file->type == BKHItem::IType::File)
            return fileFound(file);
    }
    const BKHDateFormatter formatter;
    // Only the server's answer that nothing is there makes an item unknown: a failed request
    // says nothing about it.
    const auto folder = client->lookUpDirectoryInfo(identifier);
    if (folder.failure)
        return {nullptr, failureError(*folder.failure)};
    // The record must say outright that it is no file. If the flag is missing, or if a date cannot
    // be read, the search goes on with the file question instead of assuming a folder.
    if (folder.found() && folder.answer->IsFile.has_value() && !*folder.answer->IsFile) {
        const auto created = formatter.date(folder.answer->CreationTimeUtc.value_or(absentServerDate));
        const auto changed = formatter.date(folder.answer->LastWriteTimeUtc.value_or(absentServerDate));
        if (created && changed) {
            auto item = std::make_shared<FileProviderItem>(
                std::make_shared<BKHItem>(BKHItem::IType::Dir, folder.answer->Name, created, changed), parent);
            ExtensionState::cacheItem(identifier, item);
            return {item, std::nullopt};
        }
    }
    const auto fileRecord = askedFile ? *askedFile : client->lookUpItemInfo(identifier);
    if (fileRecord.failure)
        return {nullptr, failureError(*fileRecord.failure)};
    // By now both questions were answered without a failure, so a record that yields no item means
    // that the server knows nothing under this identifier.
    const std::shared_ptr<BKHItem> file = BKHRemoteFS::makeItem(fileRecord.answer);
    if (!file)
        return {nullptr, fp::Error::noSuchItem()};
    return fileFound(file);
}

// Does its work on the calling thread and calls the completion before it returns. fetchContents
// depends on that, as its callback writes to local variables. The trash, root and working set are
// answered without any request.
std::shared_ptr<fp::Progress> FileProviderExtension::item(const fp::ItemIdentifier& identifier, const fp::Request&,
                                                          fp::ItemCompletion completion)
{
    BKH_LOG_INFO(QStringLiteral("item for identifier: ") + identifier);
    auto progress = std::make_shared<fp::Progress>(1);
    Lookup found;
    if (identifier == fp::trashContainer)
        found.item = std::make_shared<FileProviderTrash>();
    else if (identifier == fp::rootContainer || identifier == fp::workingSet)
        found.item = std::make_shared<FileProviderRoot>();
    else
        found = lookUp(identifier);
    progress->setCompletedUnitCount(1);
    if (found.item)
        completion(found.item, std::nullopt);
    else
        completion(nullptr, found.error.value_or(fp::Error::noSuchItem()));
    return progress;
}

// Fetches the server's present state of the template's item, or null when there is no client or no
// record. The result keeps the template's parent instead of deriving one from the identifier.
std::shared_ptr<FileProviderItem> FileProviderExtension::serverItem(const fp::Item& template_)
{
    const std::shared_ptr<BKHRemoteFS> client = remoteFS();
    const fp::ItemIdentifier identifier = template_.itemIdentifier();
    std::shared_ptr<BKHItem> found;
    if (template_.contentType() == fp::contentTypeFolder) {
        if (!client)
            return nullptr;
        found = folderItem(*client, identifier, true);
        if (!found)
            found = client->getItemInfo(identifier);
        if (!found)
            return nullptr;
    } else {
        if (client)
            found = client->getItemInfo(identifier);
        FileProviderItem probe(std::make_shared<BKHItem>(BKHItem::IType::File, template_.filename(), std::nullopt,
                                                         std::nullopt),
                               template_.parentItemIdentifier());
        refreshLockState(probe);
        if (!found)
            return nullptr;
    }
    auto item = std::make_shared<FileProviderItem>(found, template_.parentItemIdentifier());
    refreshLockState(*item);
    return item;
}

// Sets the stored lock flag for office documents and leaves other items untouched. No session or
// no answer clears the flag.
void FileProviderExtension::refreshLockState(const FileProviderItem& item)
{
    const fp::ItemIdentifier identifier = item.itemIdentifier();
    if (!isOfficeDocument(identifier))
        return;
    const std::shared_ptr<BKHRemoteFS> client = makeRemoteFS();
    const auto lockState = client ? client->isLocked2(QLatin1Char('\\') + identifier) : std::nullopt;
    ExtensionState::instance().setLockedByOther(identifier, lockState && lockState->LockedByOtherSessionId);
}

// ---- Contents ----

std::shared_ptr<fp::Progress> FileProviderExtension::fetchContents(const fp::ItemIdentifier& identifier,
                                                                   const std::optional<fp::ItemVersion>&,
                                                                   const fp::Request& request,
                                                                   fp::FetchCompletion completion)
{
    // Of the 100 units, 5 belong to the look-up, added as a child, and 95 to the contents, which
    // is why the paths that deliver an item set the count to 95.
    auto progress = std::make_shared<fp::Progress>(100);
    BKH_LOG_INFO(QStringLiteral("fetchContents for item identifier: ") + identifier);
    auto complete = std::make_shared<Once<fp::FetchCompletion>>(std::move(completion));
    // Covers the time up to the download: a cancellation answers at once, and whatever the code
    // below delivers afterwards is dropped by Once. It is replaced when a downloader exists.
    progress->setCancellationHandler(
        [complete] { (*complete)(std::nullopt, nullptr, fp::Error::userCancelled()); });

    std::shared_ptr<fp::Progress> lookupProgress;
    fp::ItemPtr found;
    std::optional<fp::Error> lookupError;
    // Capturing locals by reference is sound only because item() calls back before it returns. If
    // it became asynchronous, this code would have to wait or move into the callback.
    lookupProgress = item(identifier, request, [&](const fp::ItemPtr& item, const std::optional<fp::Error>& error) {
        found = item;
        lookupError = error;
    });
    progress->addChild(lookupProgress, 5);

    if (lookupError) {
        (*complete)(std::nullopt, nullptr, lookupError);
        return progress;
    }
    if (!found) {
        (*complete)(std::nullopt, nullptr, bkhError(QStringLiteral("fetchContents error: item is nil")));
        return progress;
    }
    const auto item = std::dynamic_pointer_cast<FileProviderItem>(found);
    if (!item || !item->remoteItem) {
        (*complete)(std::nullopt, nullptr, bkhError(QStringLiteral("fetchContents error: can't cast to FileProviderItem")));
        return progress;
    }
    // A folder has no contents to fetch, so it succeeds with the item and without a file path.
    if (item->remoteItem->type == BKHItem::IType::Dir) {
        progress->setCompletedUnitCount(95);
        (*complete)(std::nullopt, item, std::nullopt);
        return progress;
    }
    fp::Error folderError;
    const std::optional<QString> folder = m_manager ? m_manager->temporaryDirectory(&folderError) : std::nullopt;
    if (!folder) {
        (*complete)(std::nullopt, nullptr,
                    bkhError(QStringLiteral("Download error or canceled - ")
                             + (m_manager ? folderError.description : QStringLiteral("no domain manager"))));
        return progress;
    }
    // A random name keeps two fetches of the same item from writing to one file.
    const QString target = *folder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();

    // Restricted placeholders and empty files need no download.
    if (item->remoteItem->name.endsWith(restrictedSuffix) || item->remoteItem->length == 0) {
        QFile file(target);
        // NewOnly makes the open fail if the path already exists, so no other file is ever emptied
        // here.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            (*complete)(std::nullopt, nullptr, bkhError(QStringLiteral("Download error or canceled - ") + file.errorString()));
            return progress;
        }
        file.close();
        progress->setCompletedUnitCount(95);
        // False means that a cancellation answered first. Nobody received the path then, so the
        // empty file is removed here.
        if (!(*complete)(target, std::make_shared<FileProviderItem>(item->remoteItem, item->parentItemIdentifier()),
                         std::nullopt))
            QFile::remove(target);
        return progress;
    }

    const std::shared_ptr<BKHRemoteFS> client = remoteFS();
    if (!client) {
        (*complete)(std::nullopt, nullptr, bkhError(QStringLiteral("Download error or canceled")));
        return progress;
    }
    auto serverAPI = std::make_shared<ServerAPI>(client);
    const std::shared_ptr<Downloader> downloader =
        Downloader::create(serverAPI, identifier, target, DownloadOption::overwrite, false, false);
    downloader->setCreateFolder(true);
    // The opener waits for this download: it must not yield to every other busy program.
    downloader->setPriority(platform::Priority::UserInitiated);
    // The file goes into the host's content cache, which starts empty after a restart: a crash
    // loses nothing a new fetch would not bring back, so the opener need not wait for the disk.
    downloader->setFlushToDisk(false);
    const QString requester = request.requestingExecutable().value_or(QString());
    // The downloader is given this callback, so a strong pointer inside it would make the
    // downloader keep itself alive.
    std::weak_ptr<Downloader> weakDownloader = downloader;
    downloader->setFinished([complete, progress, target, item, requester, weakDownloader](bool cancelled, bool failed,
                                                                                          const QString& message) {
        BKH_LOG_INFO(QStringLiteral("download complete - cancel:") + (cancelled ? QStringLiteral("true") : QStringLiteral("false"))
                     + QStringLiteral(", error:") + (failed ? QStringLiteral("true") : QStringLiteral("false"))
                     + QStringLiteral(", msg: ") + message);
        progress->setCompletedUnitCount(95);
        // The progress is checked too, because a cancellation can arrive when the transfer has
        // already ended well; its file must go as well.
        if (cancelled || failed || progress->isCancelled()) {
            // No partial file stays behind.
            QFile::remove(target);
            // If the downloader is already gone, the server counts as reached, and the error does
            // not carry the unreachable flag.
            const auto ended = weakDownloader.lock();
            (*complete)(std::nullopt, nullptr, downloadError(!ended || ended->serverReached()));
            return;
        }
        BKH_LOG_INFO(QStringLiteral("fetchContents request: ") + requester);
        if (!(*complete)(target, item, std::nullopt))
            QFile::remove(target);
    });
    // Answers before stopping the queue, so the caller gets the cancellation error and not the
    // download error that the stopped transfer reports. That later report is dropped by Once.
    progress->setCancellationHandler([complete, weakDownloader] {
        (*complete)(std::nullopt, nullptr, fp::Error::userCancelled());
        if (const auto running = weakDownloader.lock())
            running->queue()->cancelAllOperations();
    });
    // Started last: the callback, the options and the cancellation handler must be in place before
    // the download can end.
    downloader->start();
    return progress;
}

// ---- Root shares ----

bool FileProviderExtension::isAllowedByFileTypes(const QString& name)
{
    // Only the part after the last slash and the last dot counts: docs/a.tar.gz gives .gz, and a
    // name without a dot, such as README, gives a lone dot. List entries therefore need their
    // leading dot, and the comparison is case-sensitive.
    const QString last = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = last.lastIndexOf(QLatin1Char('.'));
    const QString ext = QLatin1Char('.') + (dot < 0 ? QString() : last.mid(dot + 1));
    const QStringList allowed = Session::allowedFileTypes().value_or(QStringList());
    // A non-empty allowed list decides alone, and the blocked list is then not consulted. With
    // both lists empty, every name passes.
    if (!allowed.isEmpty())
        return allowed.contains(ext);
    const QStringList blocked = Session::blockedFileTypes().value_or(QStringList());
    if (!blocked.isEmpty())
        return !blocked.contains(ext);
    return true;
}

QList<std::shared_ptr<FileProviderItem>> FileProviderExtension::loadItemsRoot()
{
    // Both limits are cleared first, so one that has since vanished from the settings or become 0
    // does not live on; only positive values are set again below.
    Session::setMapDriveSizeLimit(std::nullopt);
    Session::setServerFileSizeLimit(std::nullopt);
    const platform::SettingsStore store = platform::SettingsStore::appGroup();
    if (store.isOpen()) {
        Session::setAllowedFileTypes(textListKey(store, SharedKey::allowedFileTypes).value_or(QStringList()));
        Session::setBlockedFileTypes(textListKey(store, SharedKey::blockedFileTypes).value_or(QStringList()));
        if (const double limit = numberKey(store, SharedKey::mapDriveSizeLimit).value_or(0); limit > 0)
            Session::setMapDriveSizeLimit(limit);
        if (const double limit = numberKey(store, SharedKey::serverFileSizeLimit).value_or(0); limit > 0)
            Session::setServerFileSizeLimit(limit);
        // When the stored shares are missing or cannot be decoded, the list already held in
        // ExtensionState stays and the root is built from it.
        if (const auto data = store.data(SharedKey::bkhShares)) {
            if (const auto shares = BKHShare::decodeList(*data))
                ExtensionState::instance().setShares(*shares);
        }
        Session::setValidateChecksumBeforeSave(store.boolean(SharedKey::apiValidateChecksumBeforeSave).value_or(false));
        Session::setChecksumFailRetries(store.integer(SharedKey::apiChecksumFailRetries).value_or(0));
        Session::setSaveFileFirstToMemoryLaterToDisk(
            store.boolean(SharedKey::apiSaveFileFirstToMemoryLaterToDisk).value_or(false));
        if (const auto version = store.text(SharedKey::serverVersion))
            Session::setServerVersion(Version::fromString(*version));
    }
    BKH_LOG_INFO(QStringLiteral("Allowed file types: ") + listText(Session::allowedFileTypes().value_or(QStringList())));
    BKH_LOG_INFO(QStringLiteral("Blocked file types: ") + listText(Session::blockedFileTypes().value_or(QStringList())));

    QList<std::shared_ptr<FileProviderItem>> items;
    // A share whose download is switched off appears as a file with the restricted suffix instead
    // of a folder. lookUp() finds such placeholders through the cache, and fetchContents() serves
    // them as empty files. A missing setting counts as enabled.
    auto add = [&items](const QString& displayName, std::optional<bool> downloadEnabled) {
        if (downloadEnabled.value_or(true))
            items.append(rootItem(displayName, BKHItem::IType::Dir));
        else
            items.append(rootItem(displayName + restrictedSuffix, BKHItem::IType::File));
    };
    for (const BKHShare& share : ExtensionState::instance().shares()) {
        // Only the escaped space is decoded: Team%20A becomes Team A.
        const QString displayName = share.sharePath.value_or(QString()).replace(QStringLiteral("%20"), QStringLiteral(" "));
        if (share.sharePath && !displayName.isEmpty() && share.mapperClientEnabled.value_or(false))
            add(displayName, share.downloadEnabled);
        // The defaults differ: a share must be enabled for the mapper client explicitly, while a
        // stacked share is shown unless it is disabled. Stacked shares are added even when the
        // share that holds them is not.
        for (const BKHStackedShare& stacked : share.stackedShares.value_or(QList<BKHStackedShare>())) {
            if (stacked.mapperClientEnabled.value_or(true))
                add(stacked.shareName.value_or(QString()).replace(QStringLiteral("%20"), QStringLiteral(" ")),
                    stacked.downloadEnabled);
        }
    }
    for (const auto& item : items) {
        if (item->remoteItem->type == BKHItem::IType::Dir || isAllowedByFileTypes(item->filename()))
            ExtensionState::cacheItem(item->itemIdentifier(), item);
    }
    return items;
}

// ---- Listings ----

QList<std::shared_ptr<FileProviderItem>> FileProviderExtension::providerItems(const QList<std::shared_ptr<BKHItem>>& items,
                                                                              const fp::ItemIdentifier& parent)
{
    // Keeps the server's order and drops null records, types other than Dir and File, and files
    // that the type lists refuse; folders skip those lists. Each kept item is cached at once, so a
    // later look-up already knows whether it is a file.
    QList<std::shared_ptr<FileProviderItem>> result;
    result.reserve(items.size());
    for (const auto& remote : items) {
        if (!remote)
            continue;
        // A name holding the separator would take another item's identifier.
        const bool keep = !remote->name.contains(QLatin1Char('\\'))
                          && (remote->type == BKHItem::IType::Dir
                              || (remote->type == BKHItem::IType::File && isAllowedByFileTypes(remote->name)));
        if (!keep)
            continue;
        auto item = std::make_shared<FileProviderItem>(remote, parent);
        ExtensionState::cacheItem(item->itemIdentifier(), item);
        result.append(item);
    }
    return result;
}

// Drops a folder from the working set together with its stored listing. Child files leave the item
// cache, while child folders stay in it.
void FileProviderExtension::releaseFolder(const fp::ItemIdentifier& container)
{
    if (m_workingSetEnumerator)
        m_workingSetEnumerator->removeItem(container);
    for (const auto& child : ExtensionState::instance().takeChildren(container))
        if (!child->isFolder())
            ExtensionState::uncacheItem(child->itemIdentifier());
}

// Meant for a listing that was not found. With a failure, the request went wrong and the mapped
// error names the container; without one, the server answered that there is no such folder.
fp::Error FileProviderExtension::listingError(const ServerLookup<QList<std::shared_ptr<BKHItem>>>& listing,
                                              const fp::ItemIdentifier& container)
{
    if (listing.failure) {
        fp::Error error = failureError(*listing.failure);
        error.description = QStringLiteral("listing of ") + container + QStringLiteral(" failed: ") + error.description;
        return error;
    }
    return fp::Error::noSuchItem();
}

// Lists a folder on a freshly made client. An empty optional means failure, described in error if
// a pointer was given; an empty list means a folder without usable entries. It caches the items
// but does not store the listing, which is left to the caller.
std::optional<QList<std::shared_ptr<FileProviderItem>>> FileProviderExtension::loadChildren(const fp::ItemIdentifier& container,
                                                                                           fp::Error* error)
{
    const std::shared_ptr<BKHRemoteFS> client = makeRemoteFS();
    if (!client) {
        if (error)
            *error = bkhError(QStringLiteral("no session"));
        return std::nullopt;
    }
    const auto listing = client->lookUpContentsOfDirectory(QLatin1Char('\\') + container);
    if (!listing.found()) {
        if (error)
            *error = listingError(listing, container);
        return std::nullopt;
    }
    return providerItems(*listing.answer, container);
}

void FileProviderExtension::GetContentsOfDirectoryAsync(
    const std::shared_ptr<BKHRemoteFS>& remoteFS, const QString& path,
    std::function<void(const ServerLookup<QList<std::shared_ptr<BKHItem>>>&)> completion)
{
    // One queue serves all instances and is created on the first call. The arguments are captured
    // by value because the operation may run after this call returned, and the completion is
    // called from within that operation. remoteFS must not be null.
    static platform::OperationQueue listings(QStringLiteral("bkh.listings"), 8);
    listings.addOperation(
        [remoteFS, path, completion](platform::Operation&) { completion(remoteFS->lookUpContentsOfDirectory(path)); });
}

fp::EnumeratorPtr FileProviderExtension::enumerator(const fp::ItemIdentifier& container, const fp::Request&,
                                                    fp::Error* error)
{
    BKH_LOG_INFO(QStringLiteral("enumerator for containerItemIdentifier: ") + container);
    std::shared_ptr<BKHRemoteFS> client;
    {
        // A client that could not be made earlier, for want of a session, is tried again here. The
        // lock ends before any listing, so a slow server does not block remoteFS().
        std::lock_guard lock(m_mutex);
        if (!m_remoteFS)
            m_remoteFS = makeRemoteFS();
        client = m_remoteFS;
    }
    std::shared_ptr<FileProviderEnumerator> result;
    if (container == fp::rootContainer) {
        result = std::make_shared<FileProviderEnumerator>(container, client, this);
        QList<fp::ItemPtr> items;
        for (const auto& item : loadItemsRoot())
            items.append(item);
        result->setItems(items);
    } else if (container == fp::trashContainer) {
        result = std::make_shared<FileProviderEnumerator>(container, client, this);
    } else if (container == fp::workingSet) {
        // The working set has a single enumerator for the whole life of the extension, since the
        // folders listed below are collected in it; a new one would start out empty.
        result = m_workingSetEnumerator;
        if (!result) {
            BKH_LOG_ERROR(QStringLiteral("no working-set enumerator"));
            *error = fp::Error::featureUnsupported();
            return nullptr;
        }
    } else {
        result = std::make_shared<FileProviderEnumerator>(container, client, this);
        const auto cached = ExtensionState::cachedItem(container);
        // Only a folder known from the cache joins the working set. The check up front merely
        // spares the call, as appendItemIfMissing() tests for the identifier itself.
        if (cached && cached->remoteItem && cached->remoteItem->type == BKHItem::IType::Dir
            && !(m_workingSetEnumerator && m_workingSetEnumerator->containsItem(container))) {
            if (m_workingSetEnumerator)
                m_workingSetEnumerator->appendItemIfMissing(cached);
        }
        // A folder not looked up under this path yet (one below a renamed folder) is listed too: an
        // empty first page would stand for a full folder. Listed afresh even when a listing is kept: the
        // one the folders in use left may be long out of date. A listing that fails is an error, never
        // an empty folder.
        if (!cached || (cached->remoteItem && cached->remoteItem->type == BKHItem::IType::Dir)) {
            const auto children = loadChildren(container, error);
            if (!children)
                return nullptr;
            // Stored only after a successful listing, so a failed one returns above and leaves the
            // earlier listing in place.
            ExtensionState::instance().setChildren(container, *children);
        }
        QList<fp::ItemPtr> items;
        // Read back from the shared state, not from the fresh list, so a container cached as a
        // file, which was not listed, ends with whatever is stored for it or with no items.
        for (const auto& item : ExtensionState::instance().children(container).value_or(ExtensionState::Items()))
            items.append(item);
        result->setItems(items);
    }
    // Set on each call, also for the shared working-set enumerator, whose constructor is not given
    // the manager.
    result->manager = m_manager;
    return result;
}
