// bkh-transfer: one upload or download through the transfer classes, timed.
//
//   bkh-transfer --server URL [--token T] [--server-version V] [--threads N] [--buffer MiB]
//                download SERVERPATH LOCALPATH | upload LOCALPATH SERVERPATH
//
// The token may come from BKH_TOKEN instead, so that it does not show in the process list.
// Threads and buffer apply to this run only: the settings live in a folder of the run's own.
// The last line is "bytes=N seconds=S MBps=X" (MB = 10^6 bytes); an upload through WriteFile5
// or WriteFile6 leaves the pauses its attempts took before the close out of S and says so on the
// line before.

#include "common/BKHAPIClient.h"
#include "common/BKHRemoteFS.h"
#include "common/Preferences.h"
#include "common/ServerAPI.h"
#include "common/Session.h"
#include "common/Utilities.h"
#include "platform/core/Log.h"
#include "platform/core/Memory.h"
#include "platform/core/Queues.h"
#include "platform/core/SettingsStore.h"
#include "transfers/Downloader.h"
#include "transfers/Uploader5.h"
#include "transfers/UploaderChoice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTextStream>

#include <cstdio>
#include <memory>

namespace {

int fail(const QString& text)
{
    QTextStream(stderr) << "bkh-transfer: " << text << Qt::endl;
    return 1;
}

/// Lets the transfer finish what follows its end report (the upload's date stamp) before the
/// network session goes away with the application object.
template <typename Transfer>
void settle(std::shared_ptr<Transfer> transfer)
{
    std::weak_ptr<Transfer> weak = transfer;
    transfer.reset();
    QElapsedTimer waited;
    waited.start();
    while (!weak.expired() && waited.elapsed() < 30000) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    platform::tuneAllocatorForLargeTransfers();
    // Before anything reads a setting: this run's settings never touch the user's, and a kill
    // leaves no folder of them behind.
    platform::SettingsStore::keepInMemoryOnly();

    QCoreApplication app(argc, argv);
    // Two info lines per block or range would bury the figures.
    platform::Logger::instance().setMinimumLevel(platform::LogLevel::Warning);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Times one transfer through the Brackenhold transfer classes."));
    parser.addHelpOption();
    const QCommandLineOption serverOption(QStringLiteral("server"), QStringLiteral("Server address."), QStringLiteral("URL"));
    const QCommandLineOption tokenOption(QStringLiteral("token"), QStringLiteral("Session token (or BKH_TOKEN)."),
                                         QStringLiteral("T"));
    const QCommandLineOption versionOption(QStringLiteral("server-version"), QStringLiteral("Server version (7.0.0.0)."),
                                           QStringLiteral("V"), QStringLiteral("7.0.0.0"));
    const QCommandLineOption threadsOption(QStringLiteral("threads"), QStringLiteral("Blocks or ranges at a time (1)."),
                                           QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption bufferOption(QStringLiteral("buffer"), QStringLiteral("Block or range size in MiB (2)."),
                                          QStringLiteral("MiB"), QStringLiteral("2"));
    parser.addOptions({serverOption, tokenOption, versionOption, threadsOption, bufferOption});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("download SERVERPATH LOCALPATH | upload LOCALPATH SERVERPATH"));
    parser.process(app);

    const QStringList arguments = parser.positionalArguments();
    const bool download = arguments.value(0) == QStringLiteral("download");
    if (arguments.size() != 3 || (!download && arguments.value(0) != QStringLiteral("upload")))
        return fail(QStringLiteral("expected download SERVERPATH LOCALPATH or upload LOCALPATH SERVERPATH"));
    const QString token = parser.isSet(tokenOption) ? parser.value(tokenOption) : qEnvironmentVariable("BKH_TOKEN");
    const std::optional<QUrl> server = BKHAPIClient::parseServerURL(parser.value(serverOption));
    if (!server || token.isEmpty())
        return fail(QStringLiteral("--server URL and a token (--token or BKH_TOKEN) are required"));
    const std::optional<Version> version = Version::fromString(parser.value(versionOption));
    bool threadsOk = false, bufferOk = false;
    const qint64 threads = parser.value(threadsOption).toLongLong(&threadsOk);
    const qint64 buffer = parser.value(bufferOption).toLongLong(&bufferOk);
    if (!version || !threadsOk || !bufferOk || threads < 1 || buffer < 1)
        return fail(QStringLiteral("bad --server-version, --threads or --buffer"));

    Session::setServerURL(parser.value(serverOption));
    Session::setToken(token);
    Session::setServerVersion(version);
    // Sign-in saves the version for the extension too, and the uploader choice reads it there.
    platform::SettingsStore::appGroup().set(platform::SettingsStore::Values{
        {SharedKey::serverVersion, version->description()},
        {Preferences::keyText(Preferences::Key::uploadThreads), threads},
        {Preferences::keyText(Preferences::Key::downloadThreads), threads},
        {Preferences::keyText(Preferences::Key::uploadBuffer), buffer},
        {Preferences::keyText(Preferences::Key::downloadBuffer), buffer},
    });

    const auto api = std::make_shared<ServerAPI>(BKHRemoteFS::create(BKHAPIClient(*server, token)));
    const QString localPath = download ? arguments[2] : arguments[1];
    QElapsedTimer timer;
    bool failed = false;
    QString message;
    double pauseSeconds = 0;
    const auto finish = [&](bool error, bool, const QString& text) {
        failed = error;
        message = text;
        QCoreApplication::quit();
    };

    double seconds = 0;
    timer.start();
    if (download) {
        auto downloader = Downloader::create(api, arguments[1], localPath, DownloadOption::overwrite, false, false);
        downloader->setCreateFolder(true);
        downloader->setFinished(finish);
        downloader->start();
        app.exec();
        seconds = std::max(1e-9, timer.nsecsElapsed() / 1e9);
        settle(std::move(downloader));
    } else {
        auto uploader = createUploader(api, arguments[2], localPath, UploadOption::overwrite);
        // Held weakly: an uploader that held its own callback's owner would never be released.
        const std::weak_ptr<Uploader5> weakUploader5 = std::dynamic_pointer_cast<Uploader5>(uploader);
        uploader->setFinished([&, weakUploader5](bool error, bool retry, const QString& text) {
            // Only the pauses taken: an attempt that failed in its blocks never reached its close.
            if (const auto uploader5 = weakUploader5.lock())
                pauseSeconds = std::chrono::duration<double>(uploader5->pausedFor()).count();
            finish(error, retry, text);
        });
        uploader->start();
        app.exec();
        seconds = std::max(1e-9, timer.nsecsElapsed() / 1e9 - pauseSeconds);
        settle(std::move(uploader));
    }

    if (failed)
        return fail(QStringLiteral("transfer failed: ") + message);
    const quint64 bytes = fileSize(localPath);
    if (pauseSeconds > 0)
        std::printf("pause=%.3f (not counted)\n", pauseSeconds);
    std::printf("bytes=%llu seconds=%.3f MBps=%.1f\n", static_cast<unsigned long long>(bytes), seconds,
                double(bytes) / seconds / 1e6);
    return 0;
}
