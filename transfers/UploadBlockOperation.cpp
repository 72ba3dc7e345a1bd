/*
 * Runs one upload block: main() logs the start, sendBlock() by default reads the range and passes
 * it to send(), and the outcome becomes a log line, a quiet end after a cancel, or fail(). Reading
 * works by offset on a handle opened per call, so blocks of one file share no file position.
 */
#include "transfers/UploadBlockOperation.h"

#include "platform/core/Log.h"
#include "platform/core/network/HttpSession.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

UploadBlockOperation::UploadBlockOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                                           const QString& localFilePath, quint64 startIndex, quint64 count)
    : TransferRangeOperation(std::move(serverAPI), serverFilePath, localFilePath, startIndex, count)
{
}

QByteArray UploadBlockOperation::ReadFileBlock(const QString& filePath, quint64 startIndex, quint64 count)
{
    const int fd = ::open(QFile::encodeName(filePath).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray data;
    data.resize(qsizetype(count));
    quint64 done = 0;
    while (done < count) {
        // pread may return less than asked: with 60 of 100 bytes in, the next round asks for 40 at
        // startIndex + 60. An interrupted call is repeated; end of file or another error ends the
        // loop.
        const ssize_t got = ::pread(fd, data.data() + done, count - done, off_t(startIndex + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += quint64(got);
    }
    ::close(fd);
    // Cuts off the part that was not filled, or readBlock() would take a short read for a full
    // block.
    data.truncate(qsizetype(done));
    return data;
}

std::optional<QByteArray> UploadBlockOperation::readBlock() const
{
    QByteArray data = ReadFileBlock(localFilePath.value_or(QString()), startIndex, count);
    // A count of 0 passes with no bytes, which lets an empty file's one block be sent.
    if (quint64(data.size()) != count)
        return std::nullopt;
    return data;
}

bool UploadBlockOperation::sendBlock()
{
    const std::optional<QByteArray> data = readBlock();
    return data && send(*data);
}

bool UploadBlockOperation::send(const QByteArray&)
{
    return false;
}

void UploadBlockOperation::main()
{
    if (isCancelled())
        return;
    logStart(QStringLiteral("UploadOperation"));
    if (sendBlock()) {
        BKH_LOG_INFO(QStringLiteral("UploadOperation complete, startIndex:%1, count:%2").arg(startIndex).arg(count));
        return;
    }
    // Its request was ended by the cancel; the completion reports that, not a failure.
    if (isCancelled())
        return;
    fail(QStringLiteral("UploadOperation"));
}
