#include "transfers/DownloadOperation.h"

#include "common/ServerAPI.h"
#include "platform/core/Log.h"
#include "transfers/PartFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

DownloadOperation::DownloadOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                                     const QString& localFilePath, quint64 startIndex, quint64 count,
                                     quint64 expected)
    : TransferRangeOperation(std::move(serverAPI), serverFilePath, localFilePath, startIndex, count)
    , expected(expected)
{
}

bool DownloadOperation::WriteFileBlock(const QString& filePath, const QByteArray& fileData, quint64 startIndex,
                                       bool keepSameAttributes)
{
    const QByteArray path = QFile::encodeName(filePath);
    struct stat before {};
    const bool haveAttributes = keepSameAttributes && ::stat(path.constData(), &before) == 0;

    const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = transfers::writeAllAt(fd, fileData.constData(), fileData.size(), startIndex);
    const bool closed = ::close(fd) == 0;

    if (haveAttributes) {
        ::chmod(path.constData(), before.st_mode & 07777);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ::utimensat(AT_FDCWD, path.constData(), times, 0);
    }
    return closed && written;
}

void DownloadOperation::main()
{
    if (isCancelled())
        return;
    // The file has ended (failed, cancelled): nothing may be asked for it or written for it.
    if (!partFile || !partFile->isOpen()) {
        cancel();
        return;
    }
    logStart(QStringLiteral("DownloadOperation"));

    // Written into the part file as it arrives, while it is still in the processor's cache; an
    // 8 MiB range held whole and written afterwards cost more than its transfer.
    quint64 received = 0;
    quint64 told = 0;
    bool inOrder = true;
    const auto tell = [this, &received, &told] {
        if (written && received > told)
            written(startIndex + told, received - told);
        told = received;
    };
    const auto writeArrived = [&](const char* data, qint64 size, qint64 offset) {
        // A long range would write past its range, into the next.
        if (quint64(offset) + quint64(size) > expected || !partFile->write(data, size, startIndex + quint64(offset)))
            return false;
        // Pieces are told only while the bytes come in order, without a gap.
        inOrder = inOrder && quint64(offset) == received;
        received += quint64(size);
        if (inOrder && received - told >= pieceSize)
            tell();
        return true;
    };
    const std::optional<QByteArray> answered = serverAPI->ReadFile(
        serverFilePath.value_or(QString()), qint64(startIndex), qint64(count), requestCanceller(), writeArrived);
    if (isCancelled())
        return;
    // A short range would leave a hole of zeros in the file.
    if (answered && received == expected) {
        tell();
        BKH_LOG_INFO(QStringLiteral("DownloadOperation complete, startIndex:%1, count:%2").arg(startIndex).arg(received));
        return;
    }
    // Refused because the file ended meanwhile: that end has been reported already.
    if (!partFile->isOpen()) {
        cancel();
        return;
    }
    fail(QStringLiteral("DownloadOperation"));
}
