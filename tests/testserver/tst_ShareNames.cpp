// The test server serves its folder as a Windows share does: one entry per name whatever its case,
// kept as created; the case-sensitive option keeps names as a Linux folder does.

#include "ServerHarness.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QtTest>

namespace {

using Params = QList<QPair<QString, QString>>;

// A bare JSON string is wrapped into an array because fromJson() takes a document whose top level
// is an array or object: "abc" in quotes becomes ["abc"] and gives abc. A body that is not valid
// JSON, or holds something other than a string, gives an empty string, which the caller can test
// for.
QString unquoted(const QByteArray& body)
{
    return QJsonDocument::fromJson("[" + body + "]").array().at(0).toString();
}

}  // namespace

// Both tests put a known tree on disk below Share, send requests that spell a name in another
// case, then compare the answer and the whole tree left behind. names() takes a row of
// names_data() for one request; the upload test needs three requests that share an id, so it
// stands apart.
class ShareNamesTest : public QObject
{
    Q_OBJECT

private slots:
    void names_data();
    void names();
    void uploadKeepsTheExistingName_data();
    void uploadKeepsTheExistingName();
};

// Below "Share": files given by name with their bytes, folders ending in "/".
static QStringList treeOf(const QString& folder)
{
    QStringList entries;
    // Hidden entries are included, so a leftover dot file below the folder shows up as a
    // difference too.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        const QString relative = QDir(folder).relativeFilePath(info.filePath());
        if (info.isDir()) {
            entries.append(relative + QLatin1Char('/'));
        } else {
            QFile file(info.filePath());
            file.open(QIODevice::ReadOnly);
            entries.append(relative + QLatin1Char('=') + QString::fromUtf8(file.readAll()));
        }
    }
    // The iterator promises no order, so the result is sorted. The sort goes by character code:
    // capitals come before small letters and "Docs/" before "Docs/a.txt=a". Expected lists must be
    // written in that order.
    entries.sort();
    return entries;
}

// A row is one request with the tree before and after it. The names in "before" are the ones as
// created; the request then uses another spelling of them.
void ShareNamesTest::names_data()
{
    QTest::addColumn<bool>("caseSensitive");
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<Params>("params");
    QTest::addColumn<QByteArray>("answer");   // contained in the body; "500" for an exception
    QTest::addColumn<QStringList>("after");

    const QStringList colleague{QStringLiteral("Report.txt=colleague")};
    const auto path = [](const QString& p) { return Params{{QStringLiteral("path"), p}}; };
    const auto move = [](const QString& from, const QString& to) {
        return Params{{QStringLiteral("sourcePath"), from}, {QStringLiteral("destPath"), to}};
    };
    // The count of 100 is more than the test files hold, so a read returns the file's whole
    // content.
    const auto read = [](const QString& p) {
        return Params{{QStringLiteral("path"), p}, {QStringLiteral("startIndex"), QStringLiteral("0")},
                      {QStringLiteral("count"), QStringLiteral("100")}};
    };
    const QString info = QStringLiteral("/api/v1/file/GetFileInfo");
    const QString readFile = QStringLiteral("/api/v1/file/ReadFile2");
    const QString moveFile = QStringLiteral("/api/v1/file/MoveFile");
    const QString createFile = QStringLiteral("/api/v1/file/CreateFile2");

    // The answer is searched for as raw text, so the rows rely on the server's JSON having no
    // blank after the colon.
    QTest::newRow("info in another case gives the name as created")
        << false << colleague << info << path(QStringLiteral("\\Share\\REPORT.TXT")) << QByteArray("\"Name\":\"Report.txt\"") << colleague;
    QTest::newRow("read in another case") << false << colleague << readFile << read(QStringLiteral("\\share\\report.txt"))
                                          << QByteArray("colleague") << colleague;
    // The request says DOCS and the child's FullName must still say Docs. The backslashes are
    // escaped twice, once for C++ and once for JSON: the path meant is \Share\Docs\a.txt.
    QTest::newRow("listing of a folder in another case")
        << false << QStringList{QStringLiteral("Docs/"), QStringLiteral("Docs/a.txt=a")} << QStringLiteral("/api/v1/folder/GetChildren4")
        << path(QStringLiteral("dav\\Share\\DOCS")) << QByteArray("\"FullName\":\"\\\\Share\\\\Docs\\\\a.txt\"")
        << QStringList{QStringLiteral("Docs/"), QStringLiteral("Docs/a.txt=a")};
    // The refusal is a plain "false" in the body, not an exception, and the colleague's file keeps
    // its bytes.
    QTest::newRow("create beside another case is refused")
        << false << colleague << createFile << path(QStringLiteral("\\Share\\report.txt")) << QByteArray("false") << colleague;
    QTest::newRow("folder beside another case is the folder")
        << false << QStringList{QStringLiteral("Docs/")} << QStringLiteral("/api/v1/folder/CreateDirectory")
        << Params{{QStringLiteral("path"), QStringLiteral("\\Share")}, {QStringLiteral("name"), QStringLiteral("docs")}}
        << QByteArray("true") << QStringList{QStringLiteral("Docs/")};
    // Looked up without regard to case, the destination A.txt is the source itself. It must not
    // count as a name already taken, or a change of case alone would be refused.
    QTest::newRow("case-only file rename") << false << QStringList{QStringLiteral("a.txt=a")} << moveFile
                                           << move(QStringLiteral("\\Share\\a.txt"), QStringLiteral("\\Share\\A.txt"))
                                           << QByteArray("true") << QStringList{QStringLiteral("A.txt=a")};
    QTest::newRow("case-only folder rename keeps its files")
        << false << QStringList{QStringLiteral("Docs/"), QStringLiteral("Docs/a.txt=a")} << QStringLiteral("/api/v1/folder/MoveDirectory")
        << move(QStringLiteral("\\Share\\Docs"), QStringLiteral("\\Share\\DOCS")) << QByteArray("true")
        << QStringList{QStringLiteral("DOCS/"), QStringLiteral("DOCS/a.txt=a")};
    // Here the destination finds a different file from the source, so the move is refused and both
    // files stay as they were.
    QTest::newRow("move onto another file in another case is refused")
        << false << QStringList{QStringLiteral("Report.txt=colleague"), QStringLiteral("b.txt=b")} << moveFile
        << move(QStringLiteral("\\Share\\b.txt"), QStringLiteral("\\Share\\REPORT.TXT")) << QByteArray("false")
        << QStringList{QStringLiteral("Report.txt=colleague"), QStringLiteral("b.txt=b")};
    QTest::newRow("delete in another case") << false << colleague << QStringLiteral("/api/v1/file/DeleteFile")
                                            << path(QStringLiteral("\\Share\\REPORT.txt")) << QByteArray("true") << QStringList{};
    // A share on a case-sensitive disk: each by its exact name, another spelling the first listed.
    const QStringList both{QStringLiteral("Report.txt=colleague"), QStringLiteral("report.txt=mine")};
    // An exact match goes before a match in another case: report.txt reads "mine" although
    // Report.txt sorts ahead of it. The two files are written straight to disk, so the temporary
    // folder must be on a file system that tells them apart.
    QTest::newRow("two in one folder: exact lower") << false << both << readFile << read(QStringLiteral("\\Share\\report.txt"))
                                                    << QByteArray("mine") << both;
    QTest::newRow("two in one folder: exact upper") << false << both << readFile << read(QStringLiteral("\\Share\\Report.txt"))
                                                    << QByteArray("colleague") << both;
    // REPORT.TXT is neither name exactly, so the choice falls to the first listed, Report.txt with
    // "colleague".
    QTest::newRow("two in one folder: another spelling") << false << both << readFile
                                                         << read(QStringLiteral("\\Share\\REPORT.TXT")) << QByteArray("colleague") << both;
    QTest::newRow("case-sensitive: another case is missing")
        << true << colleague << info << path(QStringLiteral("\\Share\\REPORT.TXT")) << QByteArray("500") << colleague;
    // The new file is empty, hence nothing after the equals sign, and it stands beside the
    // colleague's file.
    QTest::newRow("case-sensitive: create beside another case")
        << true << colleague << createFile << path(QStringLiteral("\\Share\\report.txt")) << QByteArray("\"Name\":\"report.txt\"")
        << QStringList{QStringLiteral("Report.txt=colleague"), QStringLiteral("report.txt=")};
}

void ShareNamesTest::names()
{
    QFETCH(bool, caseSensitive);
    QFETCH(QStringList, before);
    QFETCH(QString, endpoint);
    QFETCH(Params, params);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, after);
    // The first argument is false so that a missing file is answered with an exception, which the
    // "another case is missing" row expects as 500. The second turns on the refusal of names a
    // Windows share cannot hold.
    ServerHarness h(false, true, caseSensitive);
    QVERIFY(h.started);
    // The harness starts with a folder Share/Dir. It has to go, since the tree is compared as a
    // whole and would show it as an extra entry.
    QDir(h.rootPath + QStringLiteral("/Share/Dir")).removeRecursively();
    for (const QString& entry : before) {
        // An entry is cut at its first equals sign: "Report.txt=colleague" gives the name
        // Report.txt and the bytes "colleague". Later equals signs stay in the content.
        if (entry.endsWith(QLatin1Char('/')))
            QVERIFY(QDir().mkpath(h.rootPath + QStringLiteral("/Share/") + entry));
        else
            h.writeFile(QStringLiteral("Share/") + entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1).toUtf8());
    }
    const auto result = h.get(endpoint, params);
    // "500" stands for the status and is not looked for in the body. Other answers need only be
    // part of the body, and on failure the status and body are printed.
    if (answer == "500")
        QCOMPARE(statusOf(result), 500);
    else
        QVERIFY2(bodyOf(result).contains(answer), qPrintable(QString::number(statusOf(result)) + QLatin1Char(' ') + QString::fromUtf8(bodyOf(result))));
    // Checked for refused requests as well: a request that answers rightly but leaves a stray or
    // renamed entry fails here.
    QCOMPARE(treeOf(h.rootPath + QStringLiteral("/Share")), after);
}

void ShareNamesTest::uploadKeepsTheExistingName_data()
{
    // The family is the stem of three endpoints: the stem with Start opens the upload, the stem
    // alone takes the bytes, and the stem with End finishes it.
    QTest::addColumn<QString>("family");
    QTest::newRow("WriteFile5") << QStringLiteral("WriteFile5");
    QTest::newRow("WriteFile6") << QStringLiteral("WriteFile6");
}

// A write to an existing file in another case writes that file and keeps its name.
void ShareNamesTest::uploadKeepsTheExistingName()
{
    QFETCH(QString, family);
    ServerHarness h;
    QVERIFY(h.started);
    QDir(h.rootPath + QStringLiteral("/Share/Dir")).removeRecursively();
    // The old content has 9 bytes and the upload 4, so a write that failed to shorten the file
    // would leave "mineague" and be noticed.
    h.writeFile(QStringLiteral("Share/Notes.txt"), "colleague");
    const QString base = QStringLiteral("/api/v1/file/") + family;
    const QString id = unquoted(bodyOf(h.get(base + QStringLiteral("Start"),
                                             {{QStringLiteral("path"), QStringLiteral("\\Share\\notes.txt")},
                                              {QStringLiteral("fileLength"), QStringLiteral("4")},
                                              {QStringLiteral("overwriteExistingFile"), QStringLiteral("true")},
                                              {QStringLiteral("checksum"), QString()}})));
    // The block and the End request both name the upload by this id, so there is no point in going
    // on without one.
    QVERIFY(!id.isEmpty());
    QCOMPARE(bodyOf(h.post(base, {{QStringLiteral("fileId"), id}, {QStringLiteral("startIndex"), QStringLiteral("0")}}, "mine")),
             QByteArray("true"));
    QCOMPARE(bodyOf(h.get(base + QStringLiteral("End"),
                          {{QStringLiteral("fileId"), id}, {QStringLiteral("checksum"), QString()},
                           {QStringLiteral("modifiedDataLength"), QStringLiteral("4")},
                           {QStringLiteral("requiredFileLength"), QStringLiteral("4")}})),
             QByteArray("true"));
    QCOMPARE(treeOf(h.rootPath + QStringLiteral("/Share")), QStringList{QStringLiteral("Notes.txt=mine")});
}

// The moc output is included below because the Q_OBJECT class is declared in this source file and
// not in a header.
QTEST_GUILESS_MAIN(ShareNamesTest)
#include "tst_ShareNames.moc"
