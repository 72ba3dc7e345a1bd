#include "common/Utilities.h"
#include "platform/core/WindowsNames.h"

#include "platform/core/SystemInfo.h"

#include <QImage>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <unistd.h>

Q_DECLARE_METATYPE(HMACAlgorithm)

namespace {

// Runs `work` with the process's standard output sent to a file and answers what it wrote.
QByteArray captureStandardOutput(const std::function<void()>& work)
{
    QTemporaryFile sink;
    if (!sink.open())
        return "capture failed";
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(sink.handle(), STDOUT_FILENO);
    work();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    sink.seek(0);
    return sink.readAll();
}

} // namespace

class TestUtilities : public QObject {
    Q_OBJECT

private slots:
    void toBool_data();
    void toBool();
    void hmac_data();
    void hmac();
    void deviceIdentifier();
    void windowsFileName_data();
    void windowsFileName();
    void fileNameWithExtension_data();
    void fileNameWithExtension();
    void localFileFunctions();
    void missingFileReportsOnStandardOutput();
    void logFileLiesInApplicationSupport();
    void queryValue_data();
    void queryValue();
    void onceRunsEachTokenOnce();
    void stackAndQueue();
    void images();
};

void TestUtilities::toBool_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected"); // 1 true, 0 false, -1 nothing
    for (const char* t : {"True", "true", "yes", "YES", "1"})
        QTest::newRow(t) << QString::fromLatin1(t) << 1;
    for (const char* f : {"False", "false", "no", "NO", "0"})
        QTest::newRow(f) << QString::fromLatin1(f) << 0;
    for (const char* n : {"TRUE", "Yes", "", " yes", "yes ", "2", "on"})
        QTest::newRow(qPrintable(QStringLiteral("'%1'").arg(QLatin1String(n)))) << QString::fromLatin1(n) << -1;
}

void TestUtilities::toBool()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    const std::optional<bool> value = ::toBool(text);
    QCOMPARE(value ? int(*value) : -1, expected);
}

void TestUtilities::hmac_data()
{
    QTest::addColumn<HMACAlgorithm>("algorithm");
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<int>("length");
    // RFC 2202 and RFC 4231, test case 2 (key "Jefe").
    QTest::newRow("md5") << HMACAlgorithm::md5 << QByteArray("750c783e6ab0b503eaa86e310a5db738") << 16;
    QTest::newRow("sha1") << HMACAlgorithm::sha1 << QByteArray("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79") << 20;
    QTest::newRow("sha224") << HMACAlgorithm::sha224
                            << QByteArray("a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44") << 28;
    QTest::newRow("sha256") << HMACAlgorithm::sha256
                            << QByteArray("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843") << 32;
    QTest::newRow("sha384") << HMACAlgorithm::sha384
                            << QByteArray("af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
                                          "8e2240ca5e69e2c78b3239ecfab21649") << 48;
    QTest::newRow("sha512") << HMACAlgorithm::sha512
                            << QByteArray("164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
                                          "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737") << 64;
}

void TestUtilities::hmac()
{
    QFETCH(HMACAlgorithm, algorithm);
    QFETCH(QByteArray, hex);
    QFETCH(int, length);
    const QString digest = hmacBase64(QStringLiteral("what do ya want for nothing?"), QStringLiteral("Jefe"), algorithm);
    QCOMPARE(digest, QString::fromLatin1(QByteArray::fromHex(hex).toBase64()));
    QCOMPARE(digestLength(algorithm), length);
    QCOMPARE(QByteArray::fromBase64(digest.toLatin1()).size(), length);
}

void TestUtilities::deviceIdentifier()
{
    QCOMPARE(uuidBase64String(QUuid()), QString(22, QLatin1Char('A')));
    const QUuid uuid = QUuid::fromString(QStringLiteral("00112233-4455-6677-8899-AABBCCDDEEFF"));
    QCOMPARE(uuidData(uuid), QByteArray::fromHex("00112233445566778899aabbccddeeff"));
    QCOMPARE(uuidBase64String(uuid), QStringLiteral("ABEiM0RVZneImaq7zN3u/w"));

    const std::optional<QByteArray> bytes = platform::platformUUIDBytes();
    if (!bytes)
        QSKIP("this machine has no machine id");
    const std::optional<QString> text = Device::platformUUID();
    QVERIFY(text);
    QCOMPARE(QUuid::fromString(*text).toRfc4122(), *bytes);
    QCOMPARE(::deviceIdentifier(), QString::fromLatin1(bytes->toBase64().left(22)));
}

void TestUtilities::fileNameWithExtension_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("several dots") << "/tmp/a/report.final.docx" << "report.final.docx";
    QTest::newRow("no extension") << "/tmp/a/README" << "README.";
    QTest::newRow("relative") << "notes.txt" << "notes.txt";
}

void TestUtilities::fileNameWithExtension()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(::fileNameWithExtension(path), expected);
}

void TestUtilities::localFileFunctions()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.bin"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1234, 'x'));
    file.close();
    const QDateTime stamp(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(stamp, QFileDevice::FileModificationTime));
    file.close();

    QCOMPARE(fileSize(path), 1234u);
    QCOMPARE(fileSize(QUrl::fromLocalFile(path)), 1234u);
    QCOMPARE(modificationDate(path), stamp);
    const std::optional<QVariantMap> attributes = fileAttributes(path);
    QVERIFY(attributes);
    QCOMPARE(attributes->value(FileAttributeKey::type).toString(), FileAttributeType::regular);
    QCOMPARE(fileAttributes(dir.path())->value(FileAttributeKey::type).toString(), FileAttributeType::directory);
}

void TestUtilities::missingFileReportsOnStandardOutput()
{
    quint64 size = 1;
    const QByteArray output = captureStandardOutput([&] { size = fileSize(QStringLiteral("/nonexistent/x")); });
    QCOMPARE(size, 0u);
    QVERIFY2(output.startsWith("FileAttribute error: "), output.constData());
    QCOMPARE(output.count('\n'), 1);
    QVERIFY(!modificationDate(QStringLiteral("/nonexistent/x")));
}

void TestUtilities::logFileLiesInApplicationSupport()
{
    const std::optional<QUrl> url = logFileURL();
    QVERIFY(url && url->isLocalFile());
    QCOMPARE(url->toLocalFile(), platform::applicationSupportDirectory() + QStringLiteral("/Brackenhold/bkh.log"));
}

void TestUtilities::queryValue_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected"); // null: nothing
    QTest::newRow("first of two") << "https://h/p?code=1&code=2" << "code" << "1";
    QTest::newRow("case matters") << "https://h/p?Code=1" << "code" << QString();
    QTest::newRow("percent-decoded") << "https://h/p?t=a%20b%2Fc" << "t" << "a b/c";
    QTest::newRow("plus stays") << "https://h/p?t=a+b" << "t" << "a+b";
    QTest::newRow("empty value") << "https://h/p?t=" << "t" << "";
    QTest::newRow("no value") << "https://h/p?t&u=1" << "t" << QString();
    QTest::newRow("no query") << "https://h/p" << "t" << QString();
    QTest::newRow("later match") << "https://h/p?a=1&t=9" << "t" << "9";
    QTest::newRow("value with =") << "https://h/p?t=a=b" << "t" << "a=b";
}

void TestUtilities::queryValue()
{
    QFETCH(QString, url);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    const std::optional<QString> value = ::queryValue(QUrl(url), name);
    if (expected.isNull()) {
        QVERIFY(!value);
    } else {
        QVERIFY(value);
        QCOMPARE(*value, expected);
    }
}

void TestUtilities::onceRunsEachTokenOnce()
{
    std::atomic<int> first{0};
    int second = 0;
    QList<QThread*> threads;
    for (int i = 0; i < 8; ++i)
        threads.append(QThread::create([&] { once(QStringLiteral("tst.once.a"), [&] { ++first; }); }));
    for (QThread* thread : threads)
        thread->start();
    for (QThread* thread : threads) {
        thread->wait();
        delete thread;
    }
    QCOMPARE(first.load(), 1);
    once(QStringLiteral("tst.once.b"), [&] {
        ++second;
        once(QStringLiteral("tst.once.b"), [&] { ++second; });
    });
    QCOMPARE(second, 1);
    int located = 0;
    for (int i = 0; i < 3; ++i)
        once(QStringLiteral(__FILE__), QStringLiteral("f"), 7, [&] { ++located; });
    once(QStringLiteral(__FILE__) + QStringLiteral(":f:8"), [&] { ++located; });
    QCOMPARE(located, 2);
    once(QStringLiteral(__FILE__) + QStringLiteral(":f:7"), [&] { ++located; });
    QCOMPARE(located, 2);
}

void TestUtilities::stackAndQueue()
{
    Stack<int> history{1, 2};
    history.storage.append(3);
    QCOMPARE(history.description(), QStringLiteral("[1, 2, 3]"));
    QVERIFY(history == (Stack<int>{1, 2, 3}));
    history.storage.removeLast();
    QVERIFY(history != (Stack<int>{1, 2, 3}));
    QCOMPARE((Stack<QString>{QStringLiteral("a")}).description(), QStringLiteral("[\"a\"]"));

    Queue<int> queue;
    QVERIFY(queue.isEmpty());
    QVERIFY(!queue.dequeue() && !queue.peek());
    for (int i : {1, 2, 3, 4})
        queue.enqueue(i);
    QCOMPARE(queue.peek(), 1);
    QCOMPARE(queue.dequeue(), 1);
    QVERIFY(queue.updateIf([](int v) { return v == 3; }, 30));
    QCOMPARE(queue.findIf([](int v) { return v > 10; }), 30);
    QCOMPARE(queue.takeIf([](int v) { return v % 2 == 0; }), 2);
    Queue<int> copy = queue;
    QCOMPARE(queue.removeIf([](int v) { return v > 0; }), 2);
    QVERIFY(queue.isEmpty());
    QCOMPARE(copy.count(), 2);
    QCOMPARE(copy.dequeue(), 30);
}

void TestUtilities::images()
{
    QImage source(40, 20, QImage::Format_ARGB32);
    source.fill(Qt::red);
    const std::optional<QImage> small = resized(source, QSizeF(10, 10));
    QVERIFY(small);
    QCOMPARE(small->size(), QSize(10, 10));
    QCOMPARE(QColor(small->pixel(5, 5)), QColor(Qt::red));
    QVERIFY(!resized(QImage(), QSizeF(10, 10)));
    QVERIFY(!resized(source, QSizeF(0, 10)));

    const std::optional<QByteArray> png = pngData(source);
    QVERIFY(png && png->startsWith("\x89PNG\r\n\x1a\n"));
    QCOMPARE(QImage::fromData(*png).size(), source.size());
    QVERIFY(!pngData(QImage()));
}

void TestUtilities::windowsFileName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("plain") << "report.docx" << true;
    QTest::newRow("no extension") << "README" << true;
    QTest::newRow("leading dot") << ".hidden" << true;
    QTest::newRow("hash, ampersand, plus, percent, blanks") << "#1 & 50%+ x.txt" << true;
    QTest::newRow("non-ASCII") << QString::fromUtf8("Übersicht.pdf") << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("trailing dot") << "a." << false;
    QTest::newRow("trailing blank") << "a.txt " << false;
    for (const char c : QByteArray("<>:\"|?*/\\"))
        QTest::addRow("character %c", c) << QStringLiteral("a%1b").arg(QLatin1Char(c)) << false;
    QTest::newRow("tab") << "a\tb" << false;
    QTest::newRow("character 31") << QStringLiteral("a%1b").arg(QChar(31)) << false;
    QTest::newRow("CON") << "CON" << false;
    QTest::newRow("con.txt") << "con.txt" << false;
    QTest::newRow("Prn.tar.gz") << "Prn.tar.gz" << false;
    QTest::newRow("AUX before blanks") << "AUX .txt" << false;
    QTest::newRow("NUL") << "NUL" << false;
    QTest::newRow("COM1") << "COM1" << false;
    QTest::newRow("com9.log") << "com9.log" << false;
    QTest::newRow("LPT1") << "LPT1" << false;
    QTest::newRow("lpt9.txt") << "lpt9.txt" << false;
    QTest::newRow("COM superscript one") << QStringLiteral("COM\u00B9") << false;
    QTest::newRow("com superscript two with an extension") << QStringLiteral("com\u00B2.txt") << false;
    QTest::newRow("LPT superscript three") << QStringLiteral("LPT\u00B3") << false;
    QTest::newRow("lpt superscript one before blanks and a dot") << QStringLiteral("lpt\u00B9 .log") << false;
    QTest::newRow("COM superscript four is no device") << QStringLiteral("COM\u2074") << true;
    QTest::newRow("COM0") << "COM0" << true;
    QTest::newRow("COM10") << "COM10" << true;
    QTest::newRow("CONSOLE") << "CONSOLE" << true;
    QTest::newRow("device name after a dot") << "my.CON" << true;
    QTest::newRow("device name inside") << "NULL.txt" << true;
}

void TestUtilities::windowsFileName()
{
    QFETCH(QString, name);
    QFETCH(bool, allowed);
    QCOMPARE(isWindowsFileName(name), allowed);
}

QTEST_GUILESS_MAIN(TestUtilities)
#include "tst_Utilities.moc"
