// bkh-transfer ends soon after its last request: an uploader that stayed alive after its end
// used to keep the tool waiting for half a minute.

#include "testserver/TestServer.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

/// Starts bkh-transfer against `server` with its token in the environment.
void startTool(QProcess& tool, const TestServer& server, const QStringList& arguments)
{
    // An environment set on QProcess replaces the inherited one whole, so the token is added to a
    // copy of the system's variables.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("BKH_TOKEN"), server.options().token);
    tool.setProcessEnvironment(environment);
    // The caller's arguments come after --server, so they may begin with further options before
    // the command. With BKH_BUILD_DIR unset the path shrinks to /bench/bkh-transfer, and a failed
    // start shows up in the caller's waitForFinished.
    tool.start(qEnvironmentVariable("BKH_BUILD_DIR") + QStringLiteral("/bench/bkh-transfer"),
               QStringList{QStringLiteral("--server"), server.baseUrl().toString()} + arguments);
}

/// A fault that answers the first request to `endpoint` with 500.
TestServer::Fault refusedOnce(const QString& endpoint)
{
    TestServer::Fault refused;
    refused.endpoint = endpoint;
    refused.status = 500;
    refused.body = "{}";
    refused.times = 1;
    return refused;
}

} // namespace

// Each test runs the built tool as a separate process against a TestServer in this one.
// waitForFinished blocks without running this thread's event loop, so the server has to answer
// without it.
class TestBkhTransfer : public QObject
{
    Q_OBJECT

private slots:
    void endsAfterItsLastRequest_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("command");
        QTest::newRow("upload, WriteFile5") << "7.0.0.0" << "upload";
        QTest::newRow("upload, WriteFile3") << "6.0.0.0" << "upload";
        QTest::newRow("download") << "7.0.0.0" << "download";
    }

    void endsAfterItsLastRequest()
    {
        QFETCH(QString, version);
        QFETCH(QString, command);
        QTemporaryDir root;
        QTemporaryDir local;
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("Share")));
        // 3145733 bytes: three whole MiB and a tail of five, so the size is no multiple of 1 MiB.
        QByteArray data(3 * 1048576 + 5, Qt::Uninitialized);
        // Byte 1 is 7919 >> 3 = 989, cut to 221; byte 2 is 15838 >> 3 = 1979, cut to 187. The
        // product passes 24 billion near the end, so the index needs more than 32 bits.
        for (qsizetype i = 0; i < data.size(); ++i)
            data[i] = char((i * 7919) >> 3);
        const QString localFile = local.filePath(QStringLiteral("file.bin"));
        const QString serverFile = root.filePath(QStringLiteral("Share/file.bin"));
        // The source lies on the side the command reads from: the local folder for an upload, the
        // server's share for a download. The result is later read from the opposite side.
        QFile out(command == QStringLiteral("upload") ? localFile : serverFile);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(data);
        out.close();

        TestServer::Options options;
        options.root = root.path();
        options.version = version;
        TestServer server(options);
        QVERIFY(server.start());

        QProcess tool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("BKH_TOKEN"), options.token);
        tool.setProcessEnvironment(environment);
        const QString program = qEnvironmentVariable("BKH_BUILD_DIR") + QStringLiteral("/bench/bkh-transfer");
        QStringList arguments{QStringLiteral("--server"), server.baseUrl().toString(), QStringLiteral("--server-version"),
                              version, command};
        if (command == QStringLiteral("upload"))
            arguments << localFile << QStringLiteral("Share\\file.bin");
        else
            arguments << QStringLiteral("Share\\file.bin") << localFile;
        tool.start(program, arguments);
        // The limit lies well above the 30 s a lingering tool would add, so such a run still ends
        // here and is caught by the timing check below.
        QVERIFY2(tool.waitForFinished(60000), qPrintable(program));
        // Taken before the files are compared, so that reading them does not count as time the
        // tool needed to end.
        const QDateTime ended = QDateTime::currentDateTimeUtc();
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());

        QFile result(command == QStringLiteral("upload") ? serverFile : localFile);
        QVERIFY(result.open(QIODevice::ReadOnly));
        QVERIFY(result.readAll() == data);
        const QList<TestServer::RecordedRequest> requests = server.requests();
        // Guards the calls to last() below, which need a list that is not empty.
        QVERIFY(!requests.isEmpty());
        if (command == QStringLiteral("upload"))
            QCOMPARE(requests.last().path, QStringLiteral("/api/v1/file/SetFileDateTimeStamp"));
        // Not a speed figure: a tool left waiting for a transfer to go took 30 s more.
        const qint64 afterLast = requests.last().time.msecsTo(ended);
        // A tool that ends 400 ms after its last request passes; one that lingers 30 s gives about
        // 30400 and fails.
        QVERIFY2(afterLast < 10000, qPrintable(QStringLiteral("ended %1 ms after its last request").arg(afterLast)));
        server.stop();
    }

    // An upload whose first attempt fails in its blocks pauses once, before the close of the
    // second: the seconds leave out that one pause, not one for every attempt.
    void leavesOutOnlyThePausesTaken()
    {
        QTemporaryDir root;
        QTemporaryDir local;
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("Share")));
        const QString localFile = local.filePath(QStringLiteral("file.bin"));
        QFile out(localFile);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(3 * 1048576 + 5, 'b'));
        out.close();
        TestServer::Options options;
        options.root = root.path();
        TestServer server(options);
        QVERIFY(server.start());
        // Only a block write is refused, so the first attempt gets past WriteFile5Start before it
        // fails. The fault is then used up, and the second attempt can succeed.
        server.addFault(refusedOnce(QStringLiteral("/api/v1/file/WriteFile5")));

        QProcess tool;
        startTool(tool, server, {QStringLiteral("upload"), localFile, QStringLiteral("Share\\file.bin")});
        QVERIFY(tool.waitForFinished(60000));
        const QString output = QString::fromUtf8(tool.readAllStandardOutput());
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
        // One start for the failed attempt and one for the retry: proof that the fault was hit and
        // that a single retry was enough.
        QCOMPARE(server.requests(QStringLiteral("/api/v1/file/WriteFile5Start")).size(), 2);
        const QRegularExpressionMatch pause = QRegularExpression(QStringLiteral("pause=([0-9.]+)")).match(output);
        const QRegularExpressionMatch seconds = QRegularExpression(QStringLiteral("seconds=([0-9.]+)")).match(output);
        QVERIFY2(pause.hasMatch() && seconds.hasMatch(), qPrintable(output));
        // One pause lasts at least 4 s, so counting two would give 8 or more: pause=4.1 passes,
        // pause=8.2 fails.
        QVERIFY2(pause.captured(1).toDouble() >= 4.0 && pause.captured(1).toDouble() < 8.0, qPrintable(output));
        // Leaving out more pause than was taken would push the figure to zero or below.
        // seconds=0.000 fails here, and a negative figure fails earlier, because the pattern
        // accepts no minus sign.
        QVERIFY2(seconds.captured(1).toDouble() > 0.0005, qPrintable(output));
        server.stop();
    }

    // A length the server refuses fails the upload: the tool says so and exits non-zero, and the
    // server never holds the new bytes over the old file's tail.
    void refusedLengthFails()
    {
        QTemporaryDir root;
        QTemporaryDir local;
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("Share")));
        const QString localFile = local.filePath(QStringLiteral("doc.txt"));
        const QString serverFile = root.filePath(QStringLiteral("Share/doc.txt"));
        // The new content is shorter than the old on purpose: "D" written over "original" without
        // a cut would leave "Driginal", which the last comparison would catch.
        for (const auto& [path, bytes] : {std::pair{localFile, QByteArray("D")}, std::pair{serverFile, QByteArray("original")}}) {
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(bytes);
        }
        TestServer::Options options;
        options.root = root.path();
        options.version = QStringLiteral("6.0.0.0");
        TestServer server(options);
        QVERIFY(server.start());
        // SetLength is the step that would cut off the old tail, so refusing it must stop the
        // upload before any byte is written.
        server.addFault(refusedOnce(QStringLiteral("/api/v1/file/SetLength")));

        QProcess tool;
        startTool(tool, server, {QStringLiteral("--server-version"), QStringLiteral("6.0.0.0"), QStringLiteral("upload"),
                                 localFile, QStringLiteral("Share\\doc.txt")});
        QVERIFY(tool.waitForFinished(60000));
        // Checked before the exit code, which means nothing after a crash.
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tool.exitCode(), 1);
        QVERIFY(tool.readAllStandardError().contains("SetLength"));
        QFile result(serverFile);
        QVERIFY(result.open(QIODevice::ReadOnly));
        QCOMPARE(result.readAll(), QByteArray("original"));
        server.stop();
    }
};

QTEST_GUILESS_MAIN(TestBkhTransfer)
#include "tst_BkhTransfer.moc"
