#include "platform/gui/DesktopWorkspace.h"

#include "platform/core/Log.h"
#include "platform/core/MainThread.h"

#include <QProcess>
#include <QTimer>

#include <memory>

namespace platform {

namespace {

bool mayOpen(const QUrl& url)
{
    return url.isValid() && !url.scheme().isEmpty();
}

} // namespace

DesktopWorkspace::DesktopWorkspace(QString opener, int settleMs)
    : m_opener(std::move(opener))
    , m_settleMs(settleMs)
{
}

bool DesktopWorkspace::openUrl(const QUrl& url)
{
    // An argument list, never a shell line: the address cannot become a command.
    return mayOpen(url) && QProcess::startDetached(m_opener, {url.toString(QUrl::FullyEncoded)});
}

void DesktopWorkspace::openUrl(const QUrl& url, OpenDone done)
{
    if (!mayOpen(url)) {
        if (done)
            postToMain([done] { done(false); });
        return;
    }
    // No parent: an opener still running when its report is out keeps its process object until it
    // ends, since deleting the object would kill the program it opened for the user.
    auto* process = new QProcess;
    process->setProcessChannelMode(QProcess::MergedChannels);
    auto* settle = new QTimer(process);
    settle->setSingleShot(true);
    auto report = std::make_shared<OpenDone>(done ? std::move(done) : [](bool) {});
    const auto finish = [report](bool opened) {
        if (!*report)
            return;
        // Reported from the event loop, never inside openUrl() or a signal of the process.
        postToMain([once = std::move(*report), opened] { once(opened); });
        *report = nullptr;
    };
    const QString logAddress = logSafeUrl(url);
    // The opener may repeat the address, whose query can hold a token.
    const auto logSafeOutput = [url, logAddress](const QByteArray& output) {
        return QString::fromLocal8Bit(output)
            .replace(url.toString(QUrl::FullyEncoded), logAddress)
            .replace(url.toString(), logAddress)
            .trimmed();
    };
    QObject::connect(process, &QProcess::readyRead, process, [process] {
        // What a long-lived opener prints is not kept; a failing one's last words are.
        const QByteArray output = process->readAll();
        process->setProperty("lastOutput", output.right(2048));
    });
    QObject::connect(settle, &QTimer::timeout, process, [finish] { finish(true); });
    QObject::connect(process, &QProcess::finished, process,
                     [process, settle, finish, logAddress, logSafeOutput,
                      opener = m_opener](int exitCode, QProcess::ExitStatus status) {
                         const bool opened = status == QProcess::NormalExit && exitCode == 0;
                         if (!opened && settle->isActive())
                             BKH_LOG_ERROR(opener + QStringLiteral(" could not open ") + logAddress
                                           + QStringLiteral(" (exit ") + QString::number(exitCode) + QStringLiteral("): ")
                                           + logSafeOutput(process->property("lastOutput").toByteArray()));
                         if (settle->isActive())
                             finish(opened);
                         settle->stop();
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, finish, logAddress, opener = m_opener](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        BKH_LOG_ERROR(opener + QStringLiteral(" could not start to open ") + logAddress);
        finish(false);
        process->deleteLater();
    });
    settle->start(m_settleMs);
    process->start(m_opener, {url.toString(QUrl::FullyEncoded)});
}

} // namespace platform
