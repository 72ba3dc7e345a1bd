// bkh-testserver: the fake company server as a program, for running the client by hand and for
// benchmarks. Serves DIR on 127.0.0.1 until SIGINT or SIGTERM.
#include "testserver/TestServer.h"
#include "testserver/TwoFactorFake.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <pthread.h>

int main(int argc, char** argv)
{
    // Block the stop signals before any thread exists, so that every thread inherits the mask and
    // only sigwait() below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bkh-testserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Fake company file server over a local folder."));
    parser.addHelpOption();
    const QCommandLineOption rootOption(QStringLiteral("root"), QStringLiteral("Folder to serve."), QStringLiteral("DIR"));
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0: any free one)."),
                                        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption tokenOption(QStringLiteral("token"), QStringLiteral("Session token of the user."),
                                         QStringLiteral("T"), QStringLiteral("test-token"));
    const QCommandLineOption otherOption(QStringLiteral("other-token"), QStringLiteral("Session token of a second user."),
                                         QStringLiteral("T"), QStringLiteral("other-token"));
    const QCommandLineOption versionOption(QStringLiteral("version"), QStringLiteral("Server version to report."),
                                           QStringLiteral("V"), QStringLiteral("7.0.0.0"));
    const QCommandLineOption missingOption(QStringLiteral("missing-as-error"),
                                           QStringLiteral("Answer GetFileInfo and GetDirectoryInfo of a missing path with an error "
                                                          "instead of a record with \"Exists\" false."));
    const QCommandLineOption httpsOption(QStringLiteral("https"),
                                         QStringLiteral("Serve HTTPS with a certificate of a CA made for this run."));
    const QCommandLineOption twoFactorOption(QStringLiteral("two-factor-host"),
                                             QStringLiteral("Also serve the fake two-factor service (HTTPS, own port)."));
    const QCommandLineOption caOption(QStringLiteral("ca-file"),
                                      QStringLiteral("Write the run's CA certificate (PEM) to FILE."), QStringLiteral("FILE"));
    const QCommandLineOption userOption(QStringLiteral("user"),
                                        QStringLiteral("A user Login2 accepts, as NAME:PASSWORD (repeatable)."),
                                        QStringLiteral("NAME:PASSWORD"));
    const QCommandLineOption viewerKeyOption(QStringLiteral("viewer-key"),
                                             QStringLiteral("Signature key of the web viewer (8 characters)."),
                                             QStringLiteral("K"), QStringLiteral("bkhV1ew!"));
    const QCommandLineOption hangOption(QStringLiteral("hang"),
                                        QStringLiteral("Never answer requests to ENDPOINT for PATH (repeatable)."),
                                        QStringLiteral("ENDPOINT=PATH"));
    const QCommandLineOption caseOption(QStringLiteral("case-sensitive"),
                                        QStringLiteral("Match names by their exact bytes instead of as a Windows share "
                                                       "does, and let through names a share cannot hold."));
    const QCommandLineOption keepAliveOption(QStringLiteral("keep-alive"),
                                             QStringLiteral("Seconds an idle connection stays open (polled meanwhile)."),
                                             QStringLiteral("S"), QStringLiteral("5"));
    parser.addOptions({rootOption, portOption, tokenOption, otherOption, versionOption, missingOption, userOption,
                       httpsOption, twoFactorOption, caOption, viewerKeyOption, hangOption, caseOption, keepAliveOption});
    parser.process(app);

    QTextStream err(stderr);
    if (!parser.isSet(rootOption)) {
        err << "bkh-testserver: --root DIR is required\n";
        return 2;
    }
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535) {
        err << "bkh-testserver: --port must be a number from 0 to 65535\n";
        return 2;
    }

    bool keepAliveOk = false;
    const int keepAlive = parser.value(keepAliveOption).toInt(&keepAliveOk);
    if (!keepAliveOk || keepAlive < 1) {
        err << "bkh-testserver: --keep-alive must be a number of seconds from 1\n";
        return 2;
    }

    TestServer::Options options;
    options.root = parser.value(rootOption);
    options.keepAliveSeconds = keepAlive;
    options.port = quint16(port);
    options.token = parser.value(tokenOption);
    options.otherToken = parser.value(otherOption);
    options.version = parser.value(versionOption);
    options.missingFileAsRecord = !parser.isSet(missingOption);
    options.caseSensitive = parser.isSet(caseOption);
    options.refuseWindowsNames = !parser.isSet(caseOption);
    options.https = parser.isSet(httpsOption);
    options.twoFactorHost = parser.isSet(twoFactorOption);
    options.viewerKey = parser.value(viewerKeyOption);
    for (const QString& user : parser.values(userOption)) {
        const qsizetype colon = user.indexOf(QLatin1Char(':'));
        if (colon <= 0) {
            err << "bkh-testserver: --user takes NAME:PASSWORD\n";
            return 2;
        }
        options.users.append({user.left(colon), user.mid(colon + 1)});
    }
    options.recordRequests = false;  // nobody reads them here, and they would grow without end
    TestServer server(options);
    for (const QString& hang : parser.values(hangOption)) {
        const qsizetype equals = hang.indexOf(QLatin1Char('='));
        if (equals <= 0) {
            err << "bkh-testserver: --hang takes ENDPOINT=PATH\n";
            return 2;
        }
        TestServer::Fault fault;
        fault.endpoint = hang.left(equals);
        fault.path = hang.mid(equals + 1);
        fault.hang = true;
        server.addFault(fault);
    }
    if (!server.start()) {
        err << "bkh-testserver: cannot serve " << options.root << " on 127.0.0.1:" << port << '\n';
        return 1;
    }
    if (parser.isSet(caOption)) {
        QFile ca(parser.value(caOption));
        if (!ca.open(QIODevice::WriteOnly | QIODevice::Truncate) || ca.write(TestServer::caCertificatePem()) < 0) {
            err << "bkh-testserver: cannot write " << ca.fileName() << '\n';
            return 1;
        }
    }
    std::printf("%s\n", server.baseUrl().toString().toUtf8().constData());
    if (options.twoFactorHost)
        std::printf("two-factor host %s\n", server.twoFactor().host().toUtf8().constData());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
    return 0;
}
