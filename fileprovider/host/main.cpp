// BKHFileProvider: serves the drive's domain through FUSE.
//
//   BKHFileProvider [--bus-name NAME]
//       Waits on the session bus for the application's domain manager (AddDomain mounts at
//       $HOME/CloudStorage/Brackenhold-BrackenholdFileProvider with the shared settings' session
//       and the token that SetSessionToken handed over).
//   BKHFileProvider --mount DIR --server URL [--server-version V] --share NAME [--share NAME ...]
//                   [--download-threads N] [--download-buffer MiB] [--upload-threads N] [--upload-buffer MiB]
//                   [--cache DIR] [--cache-limit MiB] [--bus-name NAME]
//       Serves on its own in the foreground until SIGTERM or unmount, for tests and benchmarks:
//       the token comes from BKH_TOKEN, and the session stays in the process's memory, never in
//       the user's settings or any file. The content cache and the write-back journal live in DIR
//       when given (a host started again on it sends what the last one left), else in a temporary
//       folder of the run, which a kill leaves behind.
#include "fileprovider/FileProviderExtension.h"

#include "common/BKHShare.h"
#include "common/Preferences.h"
#include "common/Session.h"
#include "platform/core/CommandLine.h"
#include "platform/core/Log.h"
#include "platform/core/Memory.h"
#include "platform/core/MainThread.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/SystemInfo.h"
#include "platform/fileprovider/DomainControl.h"
#include "platform/fileprovider/DomainService.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThreadPool>

#include <csignal>
#include <optional>
#include <pthread.h>
#include <thread>

namespace {

int fail(const QString& text)
{
    QTextStream(stderr) << "BKHFileProvider: " << text << Qt::endl;
    return 1;
}

quint64 mebibyteBytes(quint64 mebibytes)
{
    return mebibytes * 1024 * 1024;
}

std::shared_ptr<fp::ReplicatedExtension> makeExtension(const fp::Domain& domain, std::shared_ptr<fp::Manager> manager)
{
    auto extension = std::make_shared<FileProviderExtension>(domain, std::move(manager));
    // The host hands every save the server version it has just checked.
    extension->setChecksBaseVersion(true);
    return extension;
}

} // namespace

int main(int argc, char* argv[])
{
    if (platform::answerInfoOptions(argc, argv, "BKHFileProvider",
                                    "Usage: BKHFileProvider [--bus-name NAME]\n"
                                    "       BKHFileProvider --mount DIR --server URL [--server-version V] --share NAME...\n"
                                    "Serves the Brackenhold drive through FUSE; Brackenhold starts it when a user signs in."))
        return 0;
    // Only the waiting thread below receives the stop signals; every later thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    platform::tuneAllocatorForLargeTransfers();
    platform::capAllocatorArenas(2);

    const bool standalone = [&] {
        for (int i = 1; i < argc; ++i)
            if (qstrcmp(argv[i], "--mount") == 0 || qstrncmp(argv[i], "--mount=", 8) == 0)
                return true;
        return false;
    }();
    // Before anything reads a setting: a standalone run never touches the user's settings, and
    // leaves no copy of its session behind when it is killed.
    if (standalone)
        platform::SettingsStore::keepInMemoryOnly();

    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Serves the Brackenhold drive through FUSE."));
    parser.addHelpOption();
    const QCommandLineOption mountOption(QStringLiteral("mount"), QStringLiteral("Mount here and serve on its own."),
                                         QStringLiteral("DIR"));
    const QCommandLineOption serverOption(QStringLiteral("server"), QStringLiteral("Server address."), QStringLiteral("URL"));
    const QCommandLineOption versionOption(QStringLiteral("server-version"), QStringLiteral("Server version (7.0.0.0)."),
                                           QStringLiteral("V"), QStringLiteral("7.0.0.0"));
    const QCommandLineOption shareOption(QStringLiteral("share"), QStringLiteral("A share shown on the drive."),
                                         QStringLiteral("NAME"));
    const QCommandLineOption threadsOption(QStringLiteral("download-threads"), QStringLiteral("Ranges at a time."),
                                           QStringLiteral("N"));
    const QCommandLineOption bufferOption(QStringLiteral("download-buffer"), QStringLiteral("Range size in MiB."),
                                          QStringLiteral("MiB"));
    const QCommandLineOption uploadThreadsOption(QStringLiteral("upload-threads"), QStringLiteral("Blocks at a time."),
                                                 QStringLiteral("N"));
    const QCommandLineOption uploadBufferOption(QStringLiteral("upload-buffer"), QStringLiteral("Block size in MiB."),
                                                QStringLiteral("MiB"));
    const QCommandLineOption cacheLimitOption(QStringLiteral("cache-limit"),
                                              QStringLiteral("Content cache limit in MiB (10 % of the disk)."),
                                              QStringLiteral("MiB"));
    const QCommandLineOption cacheOption(QStringLiteral("cache"), QStringLiteral("Content cache and journal folder."),
                                         QStringLiteral("DIR"));
    const QCommandLineOption busOption(QStringLiteral("bus-name"), QStringLiteral("Bus name of the control interface."),
                                       QStringLiteral("NAME"),
                                       QString::fromLatin1(platform::fileprovider::DomainControl::serviceName));
    parser.addOptions({mountOption, serverOption, versionOption, shareOption, threadsOption, bufferOption,
                       uploadThreadsOption, uploadBufferOption, cacheOption, cacheLimitOption, busOption});
    parser.process(app);

    std::optional<QTemporaryDir> runFolder;
    if (standalone && !parser.isSet(cacheOption) && !runFolder.emplace().isValid())
        return fail(QStringLiteral("no private folder for the run"));
    const QString cacheRoot = standalone ? (runFolder ? runFolder->path() + QStringLiteral("/cache")
                                                      : QDir(parser.value(cacheOption)).absolutePath())
                                         : QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
                                               + QStringLiteral("/brackenhold/fileprovider");
    if (!standalone)
        removeStoredSessionToken();
    fp::DomainService::Settings settings;
    settings.mountPoint = standalone ? parser.value(mountOption) : platform::cloudStorageMountPath();
    settings.cacheDirectory = cacheRoot;
    settings.factory = makeExtension;
    settings.takeSessionToken = [](const QString& token) {
        Session::setToken(token.isEmpty() ? std::nullopt : std::optional<QString>(token));
    };
    settings.cacheLimitBytes = [cacheRoot] {
        const std::optional<qint64> mebibytes =
            platform::SettingsStore::appGroup().integer(SharedKey::fileProviderCacheLimitMB);
        return mebibyteBytes(mebibytes && *mebibytes > 0 ? quint64(*mebibytes)
                                                         : fp::ContentCacheBudget::defaultLimitMiB(cacheRoot));
    };
    fp::DomainService service(settings);

    if (standalone) {
        const QString token = qEnvironmentVariable("BKH_TOKEN");
        // Held in memory only, and not handed on to the programs the host starts.
        qunsetenv("BKH_TOKEN");
        const std::optional<Version> version = Version::fromString(parser.value(versionOption));
        if (!BKHAPIClient::parseServerURL(parser.value(serverOption)) || token.isEmpty() || !version
            || parser.values(shareOption).isEmpty())
            return fail(QStringLiteral("--mount needs --server URL, --share NAME, a valid --server-version and BKH_TOKEN"));
        QList<BKHShare> shares;
        for (const QString& name : parser.values(shareOption)) {
            BKHShare share;
            share.sharePath = name;
            share.downloadEnabled = true;
            share.mapperClientEnabled = true;
            shares.append(share);
        }
        platform::SettingsStore store = platform::SettingsStore::appGroup();
        Session::setToken(token);
        store.set({{SharedKey::server, parser.value(serverOption)},
                   {SharedKey::serverVersion, version->description()},
                   {SharedKey::bkhShares, BKHShare::encodeList(shares)}});
        const std::pair<const QCommandLineOption*, Preferences::Key> counts[] = {
            {&threadsOption, Preferences::Key::downloadThreads},
            {&bufferOption, Preferences::Key::downloadBuffer},
            {&uploadThreadsOption, Preferences::Key::uploadThreads},
            {&uploadBufferOption, Preferences::Key::uploadBuffer},
        };
        for (const auto& [option, key] : counts) {
            if (!parser.isSet(*option))
                continue;
            bool ok = false;
            const qint64 value = parser.value(*option).toLongLong(&ok);
            if (!ok || value < 1)
                return fail(QStringLiteral("bad --") + option->names().constFirst());
            Preferences::set(value, key);
        }
        fp::FuseHost::Options options;
        options.mountPoint = settings.mountPoint;
        options.cacheDirectory = cacheRoot;
        options.cacheLimitBytes = mebibyteBytes(fp::ContentCacheBudget::defaultLimitMiB(cacheRoot));
        if (parser.isSet(cacheLimitOption)) {
            bool ok = false;
            const qint64 mebibytes = parser.value(cacheLimitOption).toLongLong(&ok);
            if (!ok || mebibytes < 1)
                return fail(QStringLiteral("bad --cache-limit"));
            options.cacheLimitBytes = mebibyteBytes(quint64(mebibytes));
        }
        auto domain = std::make_shared<fp::DomainHost>(fp::Domain{fileProviderDomainName(), fileProviderDomainName()}, options);
        QString error;
        if (!domain->start(makeExtension, &error))
            return fail(error);
        // The root enumerator loads the shares and the session values, as after sign-in.
        domain->host().signalEnumerator(fp::rootContainer);
        service.adopt(domain);
        if (parser.isSet(busOption))
            service.registerOn(parser.value(busOption));
    } else if (!service.registerOn(parser.value(busOption))) {
        return fail(QStringLiteral("cannot take the bus name ") + parser.value(busOption));
    }

    // Changed files are written back before the run ends.
    auto shutDown = [&service] { platform::postToMain([&service] { service.shutDown(); }); };
    std::thread([stopSignals, shutDown]() mutable {
        int received = 0;
        sigwait(&stopSignals, &received);
        shutDown();
    }).detach();
    if (const auto domain = service.domain())
        domain->host().setOnLoopEnded(shutDown);

    const int status = app.exec();
    // What the last removal left running ends here, not while the application object goes.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    if (const auto domain = service.domain())
        domain->stop();
    return status;
}
