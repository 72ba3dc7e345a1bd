#include "Azurite.h"

#include "platform/core/network/HttpSession.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <csignal>
#include <sys/prctl.h>

namespace {

// Azurite's well-known development account, documented publicly for local emulation; it
// opens nothing but the emulator this test starts.
const QString devAccount = QStringLiteral("devstoreaccount1");
const QByteArray devAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

} // namespace

Azurite::Azurite() = default;

Azurite::~Azurite()
{
    stop();
}

bool Azurite::start(QString* why)
{
    const QString sourceDir = qEnvironmentVariable("BKH_SOURCE_DIR");
    const QString program = sourceDir + QStringLiteral("/tests/azurite/node_modules/.bin/azurite-blob");
    if (sourceDir.isEmpty() || !QFileInfo(program).isExecutable()) {
        *why = QStringLiteral("Azurite is not installed at %1 (scripts/install-deps.sh installs it)").arg(program);
        return false;
    }
    m_port = freePort();
    m_dataFolder = std::make_unique<QTemporaryDir>();
    if (!m_dataFolder->isValid()) {
        *why = QStringLiteral("no folder for Azurite's data");
        return false;
    }

    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    // A test that crashes must not leave the emulator behind.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process->start(program, {QStringLiteral("--blobHost"), QStringLiteral("127.0.0.1"), QStringLiteral("--blobPort"),
                               QString::number(m_port), QStringLiteral("--location"), m_dataFolder->path(),
                               QStringLiteral("--skipApiVersionCheck"), QStringLiteral("--disableTelemetry"),
                               QStringLiteral("--silent")});
    if (!m_process->waitForStarted(30000)) {
        *why = QStringLiteral("Azurite did not start: ") + m_process->errorString();
        stop();
        return false;
    }
    // Node takes a few seconds to load Azurite on a busy machine.
    const QDeadlineTimer deadline(120000);
    while (!deadline.hasExpired()) {
        if (m_process->state() != QProcess::Running) {
            *why = QStringLiteral("Azurite exited with code %1").arg(m_process->exitCode());
            stop();
            return false;
        }
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        if (socket.waitForConnected(500))
            return true;
        QThread::msleep(100);
    }
    *why = QStringLiteral("Azurite did not listen on port %1").arg(m_port);
    stop();
    return false;
}

void Azurite::stop()
{
    if (m_process) {
        if (m_process->state() != QProcess::NotRunning) {
            m_process->terminate();
            if (!m_process->waitForFinished(10000)) {
                m_process->kill();
                m_process->waitForFinished(10000);
            }
        }
        m_process.reset();
    }
    m_dataFolder.reset();
}

QString Azurite::accountUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(m_port) + devAccount;
}

QString Azurite::sas() const
{
    // An account SAS: Blob service, every resource type and permission, plain http allowed.
    const QString permissions = QStringLiteral("rwdlacup");
    const QString services = QStringLiteral("b");
    const QString resourceTypes = QStringLiteral("sco");
    const QString expiry = QStringLiteral("2099-01-01T00:00:00Z");
    const QString protocols = QStringLiteral("https,http");
    const QString version = QStringLiteral("2019-12-12");
    const QString toSign = QStringList{devAccount, permissions, services, resourceTypes, QString(), expiry, QString(),
                                       protocols, version}
                               .join(QLatin1Char('\n'))
        + QLatin1Char('\n');
    const QByteArray signature = QMessageAuthenticationCode::hash(toSign.toUtf8(), QByteArray::fromBase64(devAccountKey),
                                                                  QCryptographicHash::Sha256)
                                     .toBase64();
    const auto escaped = [](const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); };
    return QStringLiteral("sv=%1&ss=%2&srt=%3&sp=%4&se=%5&spr=%6&sig=%7")
        .arg(version, services, resourceTypes, permissions, escaped(expiry), escaped(protocols),
             escaped(QString::fromLatin1(signature)));
}

QString Azurite::blobUrl(const QString& container, const QString& blob) const
{
    return accountUrl() + QLatin1Char('/') + container + QLatin1Char('/')
        + QString::fromLatin1(QUrl::toPercentEncoding(blob, "/")) + QLatin1Char('?') + sas();
}

bool Azurite::createContainer(const QString& container)
{
    platform::HttpRequest request("PUT", QUrl(accountUrl() + QLatin1Char('/') + container
                                              + QStringLiteral("?restype=container&") + sas()));
    request.setHeader("x-ms-version", "2019-12-12");
    const platform::HttpResponse response = platform::HttpSession::shared().send(request);
    return response.status == 201;
}

std::optional<QByteArray> Azurite::readBlob(const QString& container, const QString& blob)
{
    platform::HttpRequest request("GET", QUrl(blobUrl(container, blob)));
    request.setHeader("x-ms-version", "2019-12-12");
    const platform::HttpResponse response = platform::HttpSession::shared().send(request);
    if (response.status != 200)
        return std::nullopt;
    return response.body;
}
