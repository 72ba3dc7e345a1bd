// Byte-range reads and the three block-write protocols (WriteFile3, WriteFile5 and WriteFile6).
#include "testserver/Endpoints.h"

#include "testserver/BlockUploads.h"
#include "testserver/Exchange.h"
#include "testserver/FileRecords.h"
#include "testserver/Router.h"
#include "testserver/ServerState.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Serves byte ranges of files and takes uploads in two ways. WriteFile3 puts its body straight
// into the target file, while the WriteFile5 and WriteFile6 families go through a staged upload: a
// start request checks the target and returns an id, block requests write at their offsets and
// record the ranges received, and an end request commits once the whole length is covered.
// Handlers resolve and check their input first and return as soon as a helper has sent a refusal.
// The staged upload's mutex guards its record of received ranges and its refused mark.
constexpr size_t kReadChunk = 256 * 1024;

// Sends the refusal itself, so a caller only has to return on false. Text that is no number, a
// number too large for 64 bits and a negative such as "-1" are all refused; zero is accepted.
bool numberParam(Exchange& ex, const QString& name, qint64* value)
{
    bool ok = false;
    *value = ex.param(name).toLongLong(&ok);
    if (ok && *value >= 0)
        return true;
    ex.replyException(QStringLiteral("The value of '%1' is not valid.").arg(name));
    return false;
}

// The emptiness test comes first because an item without path components has no parent to look up.
bool parentIsFolder(ServerState& state, const ServerRoot::Item& item)
{
    return !item.components.isEmpty() && QFileInfo(state.root.parentOf(item).local).isDir();
}

// The body is sent after this function returns, so the open descriptor passes to the reply, which
// closes it when it is done. Errors found before that point close it here.
void readFile2(Exchange& ex, ServerState& state)
{
    ServerRoot::Item item;
    if (!resolveOrRefuse(ex, state, ex.param(QStringLiteral("path")), &item))
        return;
    qint64 start = 0, count = 0;
    if (!numberParam(ex, QStringLiteral("startIndex"), &start) || !numberParam(ex, QStringLiteral("count"), &count))
        return;
    if (state.fixtures.flag(item.key(), QStringLiteral("DownloadDisabled"))) {
        ex.replyException(QStringLiteral("Download is disabled for '%1'.").arg(item.serverPath()));
        return;
    }
    const int fd = ::open(QFile::encodeName(item.local).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // Opening a folder read-only succeeds on POSIX systems, so the folder test is needed as well
    // as the open check.
    if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        ex.replyException(QStringLiteral("Could not find file '%1'.").arg(item.serverPath()));
        return;
    }
    // Clamps the range to the file. With 100 bytes, start 80 and count 50, available is 20 and so
    // is the length; with start 120 the length is 0.
    const qint64 available = std::max<qint64>(0, qint64(st.st_size) - start);
    const size_t length = size_t(std::min(count, available));
    ex.response.status = 200;
    ex.response.set_content_provider(
        length, "application/octet-stream",
        [fd, start](size_t offset, size_t size, httplib::DataSink& sink) {
            // Caps the memory used per call; the library calls again with a higher offset until
            // the length is reached. A 600 KiB range goes out as 256, 256 and 88 KiB if each read
            // is full.
            std::string buffer(std::min(size, kReadChunk), '\0');
            // Reads at an absolute position, the range start plus the offset within the reply,
            // without depending on the descriptor's own file position.
            const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), start + qint64(offset));
            if (got <= 0)
                return false;  // the file shrank under the read: the reply breaks off
            return sink.write(buffer.data(), size_t(got));
        },
        [fd](bool) { ::close(fd); });
}

// Here totalLength is the size of this request's body, not of the finished file. A write of 10
// bytes at startIndex 40 into a 100-byte file replaces bytes 40 to 49 and leaves the file 100
// bytes long.
void writeFile3(Exchange& ex, ServerState& state)
{
    ServerRoot::Item item;
    if (!resolveOrRefuse(ex, state, ex.param(QStringLiteral("path")), &item) || refuseWindowsName(ex, state, item))
        return;
    qint64 start = 0, total = 0;
    if (!numberParam(ex, QStringLiteral("startIndex"), &start) || !numberParam(ex, QStringLiteral("totalLength"), &total))
        return;
    // A body sent without a Content-Length header skips this comparison.
    if (ex.hasHeader("Content-Length") && ex.header("Content-Length").toLongLong() != total) {
        ex.replyException(QStringLiteral("The body does not hold totalLength bytes."));
        return;
    }
    // Missing parent folders are not created; the request is answered as not found.
    if (!parentIsFolder(state, item) || QFileInfo(item.local).isDir()) {
        ex.replyNotFound(item.serverPath());
        return;
    }
    // There is no O_TRUNC, because a file may arrive in several blocks and each must keep what the
    // others wrote.
    const int fd = ::open(QFile::encodeName(item.local).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        ex.replyAccessDenied(item.serverPath());
        return;
    }
    const bool ok = ex.writeBodyTo(fd, start);
    ::close(fd);
    if (!ok) {
        ex.replyException(QStringLiteral("The block could not be written."));
        return;
    }
    // Reached only after a successful write, so a failed block leaves the lock in place.
    if (ex.param(QStringLiteral("unlockFileAfterWrite")).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        state.locks.unlock(item.key(), ex.session);
    ex.replyJson(filerecords::itemRecord(state, item));
}

// Reports a missing parent or a folder target as false rather than as an exception.
void setLength(Exchange& ex, ServerState& state)
{
    ServerRoot::Item item;
    if (!resolveOrRefuse(ex, state, ex.param(QStringLiteral("path")), &item) || refuseWindowsName(ex, state, item))
        return;
    qint64 length = 0;
    if (!numberParam(ex, QStringLiteral("length"), &length))
        return;
    if (!parentIsFolder(state, item) || QFileInfo(item.local).isDir()) {
        ex.replyBool(false);
        return;
    }
    QFile file(item.local);
    // ReadWrite creates a missing file and keeps existing content, so resize() alone decides the
    // outcome: it cuts the tail or fills up with zeros.
    ex.replyBool(file.open(QIODevice::ReadWrite) && file.resize(length));
}

// Serves both families. Only the WriteFile5 start takes a checksum, and only the WriteFile6 start
// takes a last write time.
void writeFileStart(Exchange& ex, ServerState& state, BlockUploads& uploads, bool six)
{
    ServerRoot::Item item;
    if (!resolveOrRefuse(ex, state, ex.param(QStringLiteral("path")), &item) || refuseWindowsName(ex, state, item))
        return;
    qint64 length = 0;
    if (!numberParam(ex, QStringLiteral("fileLength"), &length))
        return;
    if (!parentIsFolder(state, item) || QFileInfo(item.local).isDir()) {
        ex.replyNotFound(item.serverPath());
        return;
    }
    // Anything but "true", in any letter case, counts as no, so an existing file is refused unless
    // overwriting is asked for.
    const bool overwrite =
        ex.param(QStringLiteral("overwriteExistingFile")).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    if (!overwrite && QFileInfo::exists(item.local)) {
        ex.replyException(QStringLiteral("The file '%1' already exists.").arg(item.serverPath()));
        return;
    }
    // Stays invalid when no time was given, which the commit later receives as it is.
    QDateTime lastWrite;
    if (six && ex.hasParam(QStringLiteral("lastWriteTimeUtc"))) {
        lastWrite = filerecords::parseUtc(ex.param(QStringLiteral("lastWriteTimeUtc")));
        if (!lastWrite.isValid()) {
            ex.replyException(QStringLiteral("The value of 'lastWriteTimeUtc' is not valid."));
            return;
        }
    }
    const std::shared_ptr<StagedUpload> upload = uploads.start(ex.session, item, length);
    if (!upload) {
        ex.replyException(QStringLiteral("The upload could not be started."));
        return;
    }
    // Filled in before the id is sent, so a client that learns the id from this reply finds the
    // upload complete with these values.
    upload->startChecksum = six ? QString() : ex.param(QStringLiteral("checksum"));
    upload->lastWriteTime = lastWrite;
    ex.replyQuoted(upload->id);
}

// Replies on failure, so callers just return on null.
std::shared_ptr<StagedUpload> findUpload(Exchange& ex, BlockUploads& uploads)
{
    const QString id = ex.param(QStringLiteral("fileId"));
    std::shared_ptr<StagedUpload> upload = uploads.find(id);
    // Another user's upload id is as unknown as one that never existed.
    if (!upload || upload->session != ex.session) {
        ex.replyException(QStringLiteral("Upload '%1' was not found.").arg(id));
        return nullptr;
    }
    return upload;
}

void writeFileBlock(Exchange& ex, BlockUploads& uploads)
{
    const std::shared_ptr<StagedUpload> upload = findUpload(ex, uploads);
    if (!upload)
        return;
    qint64 start = 0;
    if (!numberParam(ex, QStringLiteral("startIndex"), &start))
        return;
    qint64 offset = start;
    bool ok = true;
    // After a refused write, ok stays false and later pieces are not written, but the callback
    // still returns true so that the rest of the body is read.
    const bool received = ex.streamBody([&](const char* data, size_t size) {
        ok = ok && upload->write(offset, data, size);
        offset += qint64(size);
        return true;
    });
    std::lock_guard lock(upload->mutex);
    if (!ok || !received) {
        // Nothing in these handlers clears this mark, so one refused block makes the end request
        // answer false even if the block is sent again.
        upload->refusedBlock = true;
        ex.replyException(QStringLiteral("The block at %1 lies outside the file's %2 bytes.")
                              .arg(start)
                              .arg(upload->length));
        return;
    }
    // The offset has moved past the last byte: 50 bytes from start 100 are recorded as 100 to 150.
    upload->received.add(start, offset);
    ex.replyBool(true);
}

// Success and failure both go through finish(), which records the outcome under the upload's id.
void writeFileEnd(Exchange& ex, BlockUploads& uploads)
{
    const std::shared_ptr<StagedUpload> upload = findUpload(ex, uploads);
    if (!upload)
        return;
    const QString required = ex.param(QStringLiteral("requiredFileLength"));
    const QString modified = ex.param(QStringLiteral("modifiedDataLength"));
    QString checksum = ex.param(QStringLiteral("checksum"));
    // A checksum sent with the end request takes precedence over the one from the start. If
    // neither exists, the hash comparison is skipped.
    if (checksum.isEmpty())
        checksum = upload->startChecksum;
    bool complete;
    {
        // Held only while the shared marks are read, and released before the hash and the commit.
        std::lock_guard lock(upload->mutex);
        complete = !upload->refusedBlock && upload->received.covers(upload->length);
    }
    // The order matters: commit() stands last, so it runs only when every check has passed, and
    // the hash is computed only if there is one to compare. Both lengths must equal the length
    // given at the start; a missing one parses as 0 and fails for any upload that is not empty.
    const bool ok = complete && required.toLongLong() == upload->length && modified.toLongLong() == upload->length
                    && (checksum.isEmpty() || checksum.compare(upload->sha1(), Qt::CaseInsensitive) == 0)
                    && upload->commit(upload->lastWriteTime);
    uploads.finish(upload->id, ok ? QStringLiteral("Completed") : QStringLiteral("Failed"));
    ex.replyBool(ok);
}

void writeFile6Status(Exchange& ex, BlockUploads& uploads)
{
    const QString id = ex.param(QStringLiteral("fileId"));
    const QString status = uploads.status(id);
    if (status.isEmpty()) {
        ex.replyException(QStringLiteral("Upload '%1' was not found.").arg(id));
        return;
    }
    QJsonObject record{{QStringLiteral("FileId"), id}, {QStringLiteral("Status"), status}};
    // Progress is added only if the upload itself can still be found; otherwise the record holds
    // just the id and status.
    if (const auto upload = uploads.find(id)) {
        std::lock_guard lock(upload->mutex);
        record.insert(QStringLiteral("BytesReceived"), upload->received.bytes());
        record.insert(QStringLiteral("FileLength"), upload->length);
    }
    ex.replyJson(record);
}

}  // namespace

void registerBlockEndpoints(Router& router, ServerState& state, BlockUploads& uploads)
{
    // The handlers keep these pointers after this function returns, so both objects must outlive
    // the router's use of them.
    ServerState* s = &state;
    BlockUploads* u = &uploads;
    // Block, end and status requests name only a fileId, so this looks up the path key of their
    // upload for the router.
    const auto uploadPath = [u](const Exchange& ex) { return u->pathKeyOf(ex.param(QStringLiteral("fileId"))); };
    router.add(QStringLiteral("/api/v1/file/ReadFile2"), SessionRule::Required, [s](Exchange& ex) { readFile2(ex, *s); });
    router.add(QStringLiteral("/api/v1/file/WriteFile3"), SessionRule::Required, [s](Exchange& ex) { writeFile3(ex, *s); });
    router.add(QStringLiteral("/api/v1/file/SetLength"), SessionRule::Required, [s](Exchange& ex) { setLength(ex, *s); });
    // Both families share the block and end handlers; the flag matters only to the start.
    for (const bool six : {false, true}) {
        const QString family = six ? QStringLiteral("/api/v1/file/WriteFile6") : QStringLiteral("/api/v1/file/WriteFile5");
        router.add(family + QStringLiteral("Start"), SessionRule::Required,
                   [s, u, six](Exchange& ex) { writeFileStart(ex, *s, *u, six); });
        router.add(family, SessionRule::Required, [u](Exchange& ex) { writeFileBlock(ex, *u); }, uploadPath);
        router.add(family + QStringLiteral("End"), SessionRule::Required, [u](Exchange& ex) { writeFileEnd(ex, *u); },
                   uploadPath);
    }
    router.add(QStringLiteral("/api/v1/file/WriteFile6Status"), SessionRule::Required,
               [u](Exchange& ex) { writeFile6Status(ex, *u); }, uploadPath);
}
