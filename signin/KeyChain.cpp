/*
 * Keeps passwords in the system keyring through asynchronous QtKeychain jobs that callers see as
 * blocking calls. Each operation builds its job on the stack, hands it to runAndWait, and turns
 * the job's error into a Status or an empty optional. While a call waits, a nested event loop
 * runs, so timers and queued calls of the program can still fire inside it.
 */
#include "signin/KeyChain.h"

#include "platform/core/Log.h"

#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace {

// The keyring answers in a few milliseconds; a locked or absent one must not hang the window.
constexpr int keyringTimeoutMs = 10000;

// Runs the job and waits for it; false when it did not finish in time.
bool runAndWait(QKeychain::Job& job)
{
    // The job lives on the caller's stack, so it must not delete itself when it finishes.
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(keyringTimeoutMs, &loop, &QEventLoop::quit);
    job.start();
    // A quit before exec has no effect, so a job that finished within start() must skip the loop.
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return finished;
}

KeyChain::Status statusOf(const QKeychain::Job& job, bool finished)
{
    if (!finished)
        return {qint32(QKeychain::OtherError), QStringLiteral("The keyring did not answer.")};
    return {qint32(job.error()), job.error() == QKeychain::NoError ? QString() : job.errorString()};
}

} // namespace

KeyChain::Status KeyChain::save(const QString& account, const QString& service, const QByteArray& password)
{
    // The result is ignored: having no earlier item to delete must not stop the write.
    remove(account, service);
    QKeychain::WritePasswordJob job(service);
    job.setKey(account);
    job.setBinaryData(password);
    const bool finished = runAndWait(job);
    const Status status = statusOf(job, finished);
    if (!status.ok())
        BKH_LOG_ERROR(QStringLiteral("keyring write failed: ") + status.message);
    return status;
}

std::optional<QByteArray> KeyChain::load(const QString& account, const QString& service)
{
    QKeychain::ReadPasswordJob job(service);
    job.setKey(account);
    const bool finished = runAndWait(job);
    if (!finished || job.error() != QKeychain::NoError)
        return std::nullopt;
    return job.binaryData();
}

KeyChain::Status KeyChain::remove(const QString& account, const QString& service)
{
    QKeychain::DeletePasswordJob job(service);
    job.setKey(account);
    const bool finished = runAndWait(job);
    return statusOf(job, finished);
}
