// Creating, modifying and deleting items on the server.
#include "fileprovider/FileProviderExtension.h"

#include "common/BKHDateFormatter.h"
#include "common/BKHRemoteFS.h"
#include "common/DriveNotice.h"
#include "common/RequestFailure.h"
#include "common/ServerAPI.h"
#include "common/Utilities.h"
#include "platform/core/Log.h"
#include "transfers/UploaderChoice.h"

#include <QRegularExpression>

#include <QDateTime>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace {

const QString absentServerDate = QStringLiteral("2001-01-01T00:00:00.00-00:00");

/// The completion of one request; calls after the first are dropped.
class OnceChange {
public:
    explicit OnceChange(fp::ModifyCompletion completion) : m_completion(std::move(completion)) {}
    void operator()(const fp::ItemPtr& item, fp::ItemFields pending, bool fetch, const std::optional<fp::Error>& error)
    {
        if (!m_done.exchange(true))
            m_completion(item, pending, fetch, error);
    }

private:
    std::atomic<bool> m_done{false};
    fp::ModifyCompletion m_completion;
};

QString failureText(const std::exception& failure)
{
    if (const auto* request = dynamic_cast<const RequestFailure*>(&failure))
        return request->localizedDescription();
    return QString::fromLocal8Bit(failure.what());
}

/// The error of a change whose server call threw: the message for the log and the host, with a
/// time-out or a path too long for the server kept as such.
fp::Error thrownError(const QString& prefix, const std::exception& failure)
{
    if (const auto* request = dynamic_cast<const RequestFailure*>(&failure)) {
        fp::Error error = FileProviderExtension::failureError(*request);
        if (error.code != EIO) {
            error.description = prefix + error.description;
            return error;
        }
        // A change whose answer did not come may have been made: the caller must know it was an outage.
        fp::Error described = FileProviderExtension::bkhError(prefix + failureText(failure));
        described.serverUnreachable = error.serverUnreachable;
        return described;
    }
    return FileProviderExtension::bkhError(prefix + failureText(failure));
}

fp::Error nameTooLong(const fp::ItemIdentifier& identifier)
{
    fp::Error error = fp::Error::posix(ENAMETOOLONG);
    error.description = QStringLiteral("an item at %1 would be read-only").arg(identifier);
    return error;
}

fp::Error tooLarge()
{
    fp::Error error = fp::Error::posix(EFBIG);
    error.description = QStringLiteral("file size limits exceed");
    return error;
}

/// The identifier of the keep-both server path `keptPath`.
fp::ItemIdentifier keptIdentifier(const QString& keptPath)
{
    QString identifier = keptPath;
    if (identifier.startsWith(QLatin1Char('/')))
        identifier.remove(0, 1);
    identifier.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return identifier;
}

/// The item of a save that went up beside its file, under the keep-both server path `keptPath`.
fp::ItemPtr keptBothItem(const QString& keptPath, const QString& localPath)
{
    const fp::ItemIdentifier identifier = keptIdentifier(keptPath);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    auto remote = std::make_shared<BKHItem>(BKHItem::IType::File, identifier.section(QLatin1Char('\\'), -1), now, now);
    remote->length = fileSize(localPath);
    return std::make_shared<FileProviderItem>(remote, FileProviderExtension::parentIdentifier(identifier));
}

/// Cancelling the request stops its upload; the request's calls to the server are over only when the
/// upload's requests are (a cancel completes it at once).
void cancelWith(const std::shared_ptr<fp::Progress>& progress, const std::shared_ptr<UploaderProtocol>& uploader)
{
    uploader->holdWhileRequestsRun(progress->holdRequests());
    progress->setCancellationHandler([weak = std::weak_ptr<UploaderProtocol>(uploader)] {
        if (const auto running = weak.lock())
            running->cancel();
    });
}

/// The upload's bytes in the request's progress, its end one unit further: all bytes sent short of
/// the end says the save only waits for the server's close, so the host can start another meanwhile.
void countBytes(const std::shared_ptr<UploaderProtocol>& uploader, const std::shared_ptr<fp::Progress>& progress)
{
    constexpr qint64 bytesUnits = 1000;
    progress->setTotalUnitCount(bytesUnits + 1);
    uploader->setProgress([progress](double fraction) {
        progress->setCompletedUnitCount(std::min(progress->totalUnitCount() - 1, qint64(std::clamp(fraction, 0.0, 1.0) * bytesUnits)));
    });
    uploader->setBytesSent([progress] { progress->setCompletedUnitCount(progress->totalUnitCount() - 1); });
}

} // namespace

fp::ItemIdentifier FileProviderExtension::childIdentifier(const fp::ItemIdentifier& container, const QString& name)
{
    return container == fp::rootContainer ? name : container + QLatin1Char('\\') + name;
}

bool FileProviderExtension::isOverSizeLimit(quint64 size)
{
    const std::optional<double> limit = FileProviderItem::sizeLimit();
    return limit && double(size) > *limit;
}

std::shared_ptr<BKHItem> FileProviderExtension::folderItem(BKHRemoteFS& client, const QString& path, bool checkExists)
{
    const auto folder = client.getDirectoryInfo(path);
    if (!folder || (checkExists && !folder->Exists.value_or(true)))
        return nullptr;
    const BKHDateFormatter formatter;
    const auto created = formatter.date(folder->CreationTimeUtc.value_or(absentServerDate));
    const auto changed = formatter.date(folder->LastWriteTimeUtc.value_or(absentServerDate));
    if (!created || !changed)
        return nullptr;
    return std::make_shared<BKHItem>(BKHItem::IType::Dir, folder->Name, created, changed);
}

std::optional<fp::Error> FileProviderExtension::checkDescendantsFit(BKHRemoteFS& client, const fp::ItemIdentifier& folder,
                                                                    const fp::ItemIdentifier& destination)
{
    const qsizetype room = FileProviderItem::longestWritableIdentifier - destination.size();
    QList<fp::ItemIdentifier> pending{folder};
    while (!pending.isEmpty()) {
        const fp::ItemIdentifier next = pending.takeFirst();
        const auto listing = client.lookUpContentsOfDirectory(QLatin1Char('\\') + next);
        if (!listing.found())
            return listingError(listing, next);
        for (const auto& child : *listing.answer) {
            const fp::ItemIdentifier identifier = childIdentifier(next, child->name);
            if (identifier.size() - folder.size() > room)
                return nameTooLong(destination + identifier.mid(folder.size()));
            if (child->type == BKHItem::IType::Dir)
                pending.append(identifier);
        }
    }
    return std::nullopt;
}

std::shared_ptr<BKHItem> FileProviderExtension::moveItem(BKHRemoteFS& client, const fp::Item& item, const QString& source,
                                                        const QString& destination)
{
    std::shared_ptr<BKHItem> moved;
    if (item.contentType() == fp::contentTypeFolder) {
        client.moveDirectory(source, destination);
        moved = folderItem(client, destination, true);
    } else {
        client.moveFile(source, destination);
        moved = client.getItemInfo(destination);
    }
    // A share finds an item under its name in any case: the source itself after a case-only rename that
    // did nothing, or another item of that name. Only the name as asked for shows the move done.
    const QString asked = destination.mid(destination.lastIndexOf(QLatin1Char('\\')) + 1);
    if (moved && moved->name != asked) {
        BKH_LOG_WARNING(QStringLiteral("the server shows ") + destination + QStringLiteral(" as ") + moved->name);
        return nullptr;
    }
    return moved;
}

std::shared_ptr<fp::Progress> FileProviderExtension::createItem(const fp::ItemPtr& itemTemplate, fp::ItemFields fields,
                                                                const std::optional<QString>& contents,
                                                                fp::CreateItemOptions options, const fp::Request&,
                                                                fp::CreateCompletion completion)
{
    BKH_LOG_INFO(QStringLiteral("createItem for item template: ") + itemTemplate->itemIdentifier());
    auto progress = std::make_shared<fp::Progress>(0);
    auto complete = std::make_shared<OnceChange>(std::move(completion));
    if (options & fp::CreateItemOption::mayAlreadyExist) {
        (*complete)(serverItem(*itemTemplate), 0, false, std::nullopt);
        return progress;
    }
    const std::shared_ptr<BKHRemoteFS> client = remoteFS();
    const fp::ItemIdentifier parent = itemTemplate->parentItemIdentifier();
    const QString name = itemTemplate->filename();
    const bool folder = itemTemplate->contentType() == fp::contentTypeFolder;
    // An item made here would be read-only: it is not made at all.
    if (const fp::ItemIdentifier identifier = childIdentifier(parent, name);
        identifier.size() > FileProviderItem::longestWritableIdentifier) {
        (*complete)(nullptr, 0, false, nameTooLong(identifier));
        return progress;
    }
    if (!client && (fields & (fp::ItemField::contents | fp::ItemField::filename))) {
        (*complete)(nullptr, 0, false, bkhError(QStringLiteral("no session")));
        return progress;
    }

    // A server call that throws ends the request with its error.
    const auto thrown = [&](const std::exception& failure) {
        BKH_LOG_ERROR(QStringLiteral("createItem: ") + failureText(failure));
        progress->setCompletedUnitCount(1);
        (*complete)(nullptr, 0, false, thrownError(QStringLiteral("Error - "), failure));
        return progress;
    };

    if (fields & fp::ItemField::contents) {
        progress->setTotalUnitCount(1);
        if (folder) {
            try {
                client->createDirectory(itemTemplate->itemIdentifier());
            } catch (const std::exception& failure) {
                return thrown(failure);
            }
            progress->setCompletedUnitCount(1);
            (*complete)(itemTemplate, fields & ~fp::ItemField::contents, false, std::nullopt);
            return progress;
        }
        const quint64 size = itemTemplate->documentSize().value_or(0);
        if (isOverSizeLimit(size)) {
            // Refused with an error, not a success without an item; the notice still goes out.
            reportItemSizeError(itemTemplate->itemIdentifier());
            (*complete)(nullptr, fields, false, tooLarge());
            progress->setCompletedUnitCount(1);
            return progress;
        }
        if (!contents) {
            (*complete)(nullptr, 0, false, bkhError(QStringLiteral("no contents")));
            return progress;
        }
        const QString serverPath = parent + QLatin1Char('\\') + name;
        const QString localPath = *contents;
        const fp::ItemIdentifier identifier = itemTemplate->itemIdentifier();
        const auto uploader = createUploader(std::make_shared<ServerAPI>(client), serverPath, localPath, UploadOption::overwrite);
        cancelWith(progress, uploader);
        countBytes(uploader, progress);
        // The upload may end after the extension has gone.
        uploader->setFinished([weak = weakSelf(), complete, progress, fields, serverPath, localPath, name, parent,
                               identifier, weakUploader = std::weak_ptr<UploaderProtocol>(uploader)](
                                  bool error, bool retry, const QString& message) {
            progress->setCompletedUnitCount(progress->totalUnitCount());
            const auto self = weak.lock();
            if (error || retry) {
                if (self && !progress->isCancelled())
                    self->reportUploadError(identifier);
                fp::Error failed = bkhError(QStringLiteral("Upload error or canceled - ") + message);
                // An outage says nothing about the new file: it is not counted as a refusal.
                const auto running = weakUploader.lock();
                failed.serverUnreachable = running && !running->serverReached();
                (*complete)(nullptr, fields, false, failed);
                return;
            }
            if (self)
                self->uploadSucceeded(identifier);
            const QDateTime now = QDateTime::currentDateTimeUtc();
            auto remote = std::make_shared<BKHItem>(BKHItem::IType::File, name, now, now);
            remote->length = fileSize(localPath);
            auto item = std::make_shared<FileProviderItem>(remote, parent);
            ExtensionState::cacheItem(identifier, item);
            (*complete)(item, fields & ~fp::ItemField::contents, false, std::nullopt);
        });
        uploader->start();
        return progress;
    }

    if (fields & fp::ItemField::filename) {
        std::shared_ptr<BKHItem> created;
        try {
            if (folder) {
                const QString path = parent == fp::rootContainer ? name : parent + QLatin1Char('/') + name;
                if (client->createDirectory(path))
                    created = folderItem(*client, path, false);
            } else {
                const QString path = childIdentifier(parent, name);
                client->createFile2(path);
                created = client->getItemInfo(path);
            }
        } catch (const std::exception& failure) {
            return thrown(failure);
        }
        progress->setCompletedUnitCount(1);
        if (!created) {
            reportItemError(parent + QLatin1Char('\\') + name);
            (*complete)(nullptr, 0, false, bkhError(QStringLiteral("can't create ") + name));
            return progress;
        }
        auto item = std::make_shared<FileProviderItem>(created, parent);
        ExtensionState::cacheItem(itemTemplate->itemIdentifier(), item);
        (*complete)(item, fields & ~fp::ItemField::filename, !item->isFolder(), std::nullopt);
        return progress;
    }
    (*complete)(itemTemplate, 0, false, std::nullopt);
    return progress;
}

std::shared_ptr<fp::Progress> FileProviderExtension::modifyItem(const fp::ItemPtr& item, const fp::ItemVersion& baseVersion,
                                                                fp::ItemFields changedFields,
                                                                const std::optional<QString>& contents,
                                                                fp::ModifyItemOptions options, const fp::Request& request,
                                                                fp::ModifyCompletion completion)
{
    const auto flag = [changedFields](fp::ItemFields bit) {
        return (changedFields & bit) ? QStringLiteral("true") : QStringLiteral("false");
    };
    BKH_LOG_INFO(QStringLiteral("modifyItem for item: ") + item->itemIdentifier() + QStringLiteral(" with fields:")
                 + QString::number(changedFields) + QStringLiteral(", url: ") + contents.value_or(QString()));
    BKH_LOG_INFO(QStringLiteral("modifyItem request: ") + request.requestingExecutable().value_or(QString()));
    BKH_LOG_INFO(QStringLiteral("modifyItem flags lastUsedDate: ") + flag(fp::ItemField::lastUsedDate));
    BKH_LOG_INFO(QStringLiteral("modifyItem flags contentModificationDate: ") + flag(fp::ItemField::contentModificationDate));
    BKH_LOG_INFO(QStringLiteral("modifyItem flags extendedAttributes: ") + flag(fp::ItemField::extendedAttributes));
    BKH_LOG_INFO(QStringLiteral("modifyItem flags fileSystemFlags: ") + flag(fp::ItemField::fileSystemFlags));
    auto progress = std::make_shared<fp::Progress>(1);
    auto complete = std::make_shared<OnceChange>(std::move(completion));
    const fp::ItemIdentifier identifier = item->itemIdentifier();

    if (options & fp::ModifyItemOption::mayAlreadyExist) {
        progress->setCompletedUnitCount(1);
        (*complete)(item, 0, false, std::nullopt);
        return progress;
    }
    const std::shared_ptr<BKHRemoteFS> client = remoteFS();
    if (!client) {
        (*complete)(nullptr, 0, false, bkhError(QStringLiteral("no session")));
        return progress;
    }

    if (changedFields & fp::ItemField::contents) {
        // First of all, a save refused as too large included: the item's version follows the
        // local copy from the moment it is saved.
        if (const std::optional<QDateTime> modified = item->contentModificationDate()) {
            ExtensionState::updateCachedItem(identifier, [&](const FileProviderItem& cached) -> std::shared_ptr<FileProviderItem> {
                if (!cached.remoteItem)
                    return nullptr;
                auto changed = std::make_shared<FileProviderItem>(cached);
                changed->remoteItem = std::make_shared<BKHItem>(*cached.remoteItem);
                changed->remoteItem->changedAt = *modified;
                return changed;
            });
        }
        if (isOverSizeLimit(item->documentSize().value_or(0))) {
            reportItemSizeError(identifier);
            (*complete)(nullptr, changedFields, false, tooLarge());
            progress->setCompletedUnitCount(1);
            return progress;
        }
        if (!contents) {
            (*complete)(nullptr, 0, false, bkhError(QStringLiteral("no contents")));
            return progress;
        }
        // Beside a server file changed since the copy was taken, never over it.
        const bool keepBoth = options & fp::ModifyItemOption::keepBoth;
        const auto uploader = createUploader(std::make_shared<ServerAPI>(client), identifier, *contents,
                                             keepBoth ? UploadOption::keep : UploadOption::overwrite);
        if (m_checksBaseVersion)
            uploader->setExpectedServerDate(FileProviderItem::versionDate(baseVersion.contentVersion));
        // Beside it, the save goes where an earlier try of it went, and the host knows the name before
        // anything is written there.
        if (m_manager) {
            if (const std::optional<fp::KeptBothName> earlier = m_manager->keptBothName(identifier))
                uploader->setKeepBothTarget(
                    UploaderProtocol::KeepBothTarget{earlier->identifier, FileProviderItem::versionDate(earlier->oursAt)});
            uploader->setKeepBothClaim([manager = m_manager, identifier](const QString& path) {
                return manager->claimKeptBothName(identifier, keptIdentifier(path));
            });
        }
        cancelWith(progress, uploader);
        countBytes(uploader, progress);
        const QString localPath = *contents;
        uploader->setFinished([weak = weakSelf(), complete, progress, item, identifier, changedFields, localPath,
                               weakUploader = std::weak_ptr<UploaderProtocol>(uploader)](
                                  bool error, bool retry, const QString& message) {
            progress->setCompletedUnitCount(progress->totalUnitCount());
            const auto self = weak.lock();
            const auto running = weakUploader.lock();
            if (error || retry) {
                if (self && !progress->isCancelled())
                    self->reportUploadError(identifier);
                fp::Error failed = bkhError(QStringLiteral("Upload error or canceled - ") + message);
                failed.serverUnreachable = running && !running->serverReached();
                (*complete)(nullptr, 0, false, failed);
                return;
            }
            const std::optional<QString> keptPath = running ? running->keptBothPath() : std::nullopt;
            if (self)
                self->uploadSucceeded(identifier);
            if (!keptPath) {
                (*complete)(item, changedFields & ~fp::ItemField::contents, false, std::nullopt);
                return;
            }
            BKH_LOG_WARNING(QStringLiteral("the server's ") + identifier
                            + QStringLiteral(" changed since it was opened here: the save was kept beside it as ") + *keptPath);
            if (self) {
                // Not a failed write: the user learns where the save went, without the write alert.
                DriveNotice notice;
                notice.kind = DriveNotice::Kind::keptBoth;
                notice.identifier = identifier;
                notice.keptName = keptPath->section(QRegularExpression(QStringLiteral("[\\\\/]")), -1);
                self->postDriveNotice(notice);
                self->uploadSucceeded(identifier);
            }
            (*complete)(keptBothItem(*keptPath, localPath), changedFields & ~fp::ItemField::contents, false, std::nullopt);
        });
        uploader->start();
        return progress;
    }

    if (changedFields & (fp::ItemField::filename | fp::ItemField::parentItemIdentifier)) {
        const bool rename = changedFields & fp::ItemField::filename;
        const fp::ItemIdentifier oldParent = parentIdentifier(identifier);
        // A rename keeps the item where it is; the move comes in a later request.
        const fp::ItemIdentifier newParent = rename ? oldParent : item->parentItemIdentifier();
        const fp::ItemIdentifier destination = childIdentifier(newParent, item->filename());
        const fp::ItemFields handled = rename ? fp::ItemField::filename : fp::ItemField::parentItemIdentifier;
        if (!rename && destination == identifier) {
            (*complete)(item, changedFields & ~handled, false, std::nullopt);
            progress->setCompletedUnitCount(1);
            return progress;
        }
        // Nothing may end up read-only by the move, the items below a folder included.
        std::optional<fp::Error> refused;
        if (destination.size() > FileProviderItem::longestWritableIdentifier)
            refused = nameTooLong(destination);
        else if (item->contentType() == fp::contentTypeFolder && destination.size() > identifier.size())
            refused = checkDescendantsFit(*client, identifier, destination);
        if (refused) {
            (*complete)(nullptr, 0, false, refused);
            return progress;
        }
        std::shared_ptr<BKHItem> moved;
        try {
            moved = moveItem(*client, *item, identifier, destination);
        } catch (const std::exception& failure) {
            BKH_LOG_ERROR(QStringLiteral("modifyItem: ") + failureText(failure));
            if (!rename)
                reportItemError(identifier);
            (*complete)(nullptr, 0, false,
                        thrownError(rename ? QStringLiteral("Can't rename file or directory - ")
                                           : QStringLiteral("Can't move file or directory - "),
                                    failure));
            return progress;
        }
        progress->setCompletedUnitCount(1);
        if (!moved) {
            reportItemError(identifier);
            // The move may have been made before the server stopped answering: the caller asks again later.
            fp::Error unsure = bkhError(QStringLiteral("Can't find the item at ") + destination);
            unsure.serverUnreachable = true;
            (*complete)(nullptr, 0, false, unsure);
            return progress;
        }
        auto result = std::make_shared<FileProviderItem>(moved, newParent);
        // Identifiers are paths: the item lives on under its new one.
        ExtensionState::uncacheItem(identifier);
        ExtensionState::cacheItem(result->itemIdentifier(), result);
        // Listings kept at the old paths, or at the new ones from before the folder came there, are not
        // its listings now: the next enumerator of those paths lists them on the server.
        if (item->contentType() == fp::contentTypeFolder)
            for (const fp::ItemIdentifier& path : {identifier, result->itemIdentifier()})
                for (const auto& child : ExtensionState::instance().takeChildrenAtOrBelow(path))
                    if (!child->isFolder())
                        ExtensionState::uncacheItem(child->itemIdentifier());
        // A folder in use stays in use under its new name; the host moves its listing without asking again.
        if (m_workingSetEnumerator && item->contentType() == fp::contentTypeFolder
            && m_workingSetEnumerator->containsItem(identifier)) {
            m_workingSetEnumerator->removeItem(identifier);
            m_workingSetEnumerator->appendItemIfMissing(result);
        }
        (*complete)(result, changedFields & ~handled, false, std::nullopt);
        return progress;
    }

    for (const fp::ItemFields bit : {fp::ItemField::contentModificationDate, fp::ItemField::lastUsedDate,
                                     fp::ItemField::extendedAttributes, fp::ItemField::fileSystemFlags,
                                     fp::ItemField::creationDate}) {
        if (!(changedFields & bit))
            continue;
        progress->setCompletedUnitCount(1);
        const fp::ItemFields rest = changedFields & ~bit;
        // A file's modification date is kept on the server, as the uploaders stamp it; the others
        // stay the server's.
        const std::optional<QDateTime> modified = item->contentModificationDate();
        if (bit == fp::ItemField::contentModificationDate && item->contentType() != fp::contentTypeFolder && modified
            && !ServerAPI(client).setModificationDate(identifier, std::nullopt, std::nullopt, modified)) {
            (*complete)(nullptr, 0, false, bkhError(QStringLiteral("Can't update file or directory - ") + identifier));
            return progress;
        }
        const auto found = serverItem(*item);
        const fp::Error error = bkhError(QStringLiteral("Can't update file or directory - can't get item info from server"));
        if (found)
            (*complete)(found, rest, false, std::nullopt);
        else if (bit == fp::ItemField::contentModificationDate || bit == fp::ItemField::lastUsedDate)
            (*complete)(item, rest, false, error);
        else
            (*complete)(nullptr, 0, false, error);
        return progress;
    }
    progress->setCompletedUnitCount(1);
    const auto found = serverItem(*item);
    if (found)
        (*complete)(found, 0, false, std::nullopt);
    else
        (*complete)(nullptr, 0, false, bkhError(QStringLiteral("Can't update file or directory - can't get item info from server")));
    return progress;
}

std::shared_ptr<fp::Progress> FileProviderExtension::deleteItem(const fp::ItemIdentifier& identifier,
                                                                const fp::ItemVersion&, fp::DeleteItemOptions,
                                                                const fp::Request&, fp::DeleteCompletion completion)
{
    BKH_LOG_INFO(QStringLiteral("deleteItem for itemIdentifier: ") + identifier);
    auto progress = std::make_shared<fp::Progress>(1);
    const std::shared_ptr<BKHRemoteFS> client = remoteFS();
    if (!client) {
        progress->setCompletedUnitCount(1);
        completion(bkhError(QStringLiteral("no session")));
        return progress;
    }
    const auto file = client->tryDeleteFile(identifier);
    const auto folder = client->tryDeleteDirectory(identifier);
    progress->setCompletedUnitCount(1);
    if (file.answer == true || folder.answer == true) {
        ExtensionState::uncacheItem(identifier);
        completion(std::nullopt);
        return progress;
    }
    // "No such item" only when the server says so: a delete that failed or was refused leaves
    // the item where it was.
    if (const auto& failure = file.failure ? file.failure : folder.failure) {
        BKH_LOG_ERROR(QStringLiteral("deleteItem: ") + failure->localizedDescription());
        completion(failureError(*failure));
        return progress;
    }
    const Lookup still = lookUp(identifier);
    if (!still.item) {
        completion(still.error.value_or(fp::Error::noSuchItem()));
        return progress;
    }
    BKH_LOG_ERROR(QStringLiteral("deleteItem: the server refused to delete ") + identifier);
    fp::Error refused = fp::Error::posix(EACCES);
    refused.description = QStringLiteral("the server refused to delete ") + identifier;
    completion(refused);
    return progress;
}
