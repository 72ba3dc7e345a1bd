/*
 * Checks which paths the local and temporary filters catch, which file types a session lets
 * through, and what the item and file helpers report. Most checks are tables: a data function
 * declares the columns and named rows, and Qt Test runs the slot of the matching name once per
 * row. The file-type rules take their lists from the process-wide Session, not from arguments, so
 * those slots write the lists first and then ask. Session is reset after a row, so rows do not
 * depend on their order.
 */
#include "common/BKHFileUtils.h"
#include "common/BKHItem.h"
#include "common/Session.h"
#include "common/Utilities.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

// Keeps three cases apart in one table cell: "-" is no list, "" is a list that is set but empty,
// and ".docx,." is the two entries ".docx" and ".". Nothing is trimmed, so a blank beside a comma
// would become part of an entry.
std::optional<QStringList> listFrom(const QString& text)
{
    if (text == QLatin1String("-"))
        return std::nullopt;
    // QString::split on an empty text returns one empty entry, not an empty list, so that case
    // needs its own branch.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char(','));
}

} // namespace

class TestFilters : public QObject {
    Q_OBJECT

private slots:
    // Runs after each slot and after each data row, so the lists set for one row cannot decide the
    // next.
    void cleanup() { Session::resetForTesting(); }

    void locals_data();
    void locals();
    void temps_data();
    void temps();
    void filterClasses();
    void allowedItem_data();
    void allowedItem();
    void fileTypeBlocked_data();
    void fileTypeBlocked();
    void itemKindsOtherThanFileAlwaysPass();
    void officeDocument_data();
    void officeDocument();
    void itemDescriptionAndAttributes();
    void fileExistence();
};

void TestFilters::locals_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("expected");
    QTest::newRow("root") << "/" << true;
    QTest::newRow(".DS_Store") << "/a/b/.DS_Store" << true;
    QTest::newRow(".localized") << "x/.localized" << true;
    QTest::newRow(".hidden") << ".hidden" << true;
    QTest::newRow(".ql_disablecache") << "/q/.ql_disablecache" << true;
    QTest::newRow("resource fork") << "/a/._report.docx" << true;
    QTest::newRow("fuse hidden") << "/a/.fuse_hidden0001" << true;
    // The last name in the path decides, and a closing slash does not make that name empty.
    QTest::newRow("trailing slash ignored") << "/a/.DS_Store/" << true;
    QTest::newRow("DS_Store without dot") << "/a/DS_Store" << false;
    QTest::newRow("Thumbs.db") << "/a/Thumbs.db" << false;
    // "._" counts only where the name starts with it; here it follows the "x".
    QTest::newRow("dot-underscore inside the name") << "/a/x._y" << false;
    // Only "/" separates names in this check, so the whole text is one name starting with a
    // backslash.
    QTest::newRow("backslashes are one name") << "\\a\\.DS_Store" << false;
    QTest::newRow("case matters") << "/a/.ds_store" << false;
    QTest::newRow("two slashes") << "//" << false;
}

void TestFilters::locals()
{
    QFETCH(QString, path);
    QFETCH(bool, expected);
    QCOMPARE(BKHFileUtils().inLocals(path), expected);
}

void TestFilters::temps_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("expected");
    QTest::newRow("owner file") << "/d/~$report.docx" << true;
    QTest::newRow("pptx save") << "/d/report.pptx.sb-1a2b" << true;
    QTest::newRow("any .sb-") << "/d/report.docx.sb-12-ab" << true;
    QTest::newRow("Word lock") << "/d/~WRL0001.tmp" << true;
    QTest::newRow("Word temp") << "/d/~WRD0002" << true;
    QTest::newRow("dot Word temp") << "/d/.~WRD0002" << true;
    // ".tmp" is looked for anywhere in the name, so the start of ".tmpl" is enough although the
    // file ends in ".docx".
    QTest::newRow(".tmp anywhere") << "/d/my.tmpl.docx" << true;
    QTest::newRow(".mactf") << "/d/a.mactf" << true;
    QTest::newRow(".MACTF") << "/d/a.MACTF" << true;
    // Two spellings are accepted, all lower and all upper case; the comparison itself does not
    // ignore case.
    QTest::newRow("mixed-case MacTF") << "/d/a.MacTF" << false;
    QTest::newRow("plain text") << "/d/notes.txt" << false;
    QTest::newRow("tilde-dollar in a folder only") << "/~$d/notes.txt" << false;
}

void TestFilters::temps()
{
    QFETCH(QString, path);
    QFETCH(bool, expected);
    QCOMPARE(BKHFileUtils().inTemps(path), expected);
}

void TestFilters::filterClasses()
{
    const std::optional<QString> none;
    // An absent path must match nothing, even when the filter's own text is a null string.
    QVERIFY(!BKHContainsFilter(QString()).matches(none));
    QVERIFY(!BKHExactMatchFilter(QString()).matches(none));

    QVERIFY(BKHStartsWithFilter("/a").matches(QStringLiteral("/a/b")));
    QVERIFY(!BKHStartsWithFilter("/b").matches(QStringLiteral("/a/b")));
    QVERIFY(BKHFileNameContainsFilter("ep").matches(QStringLiteral("/x/report")));
    // The "x" is in the folder part only: the file-name filter must miss it, while the plain one
    // on the next line searches the whole path and finds it.
    QVERIFY(!BKHFileNameContainsFilter("x").matches(QStringLiteral("/x/report")));
    QVERIFY(BKHContainsFilter("x").matches(QStringLiteral("/x/report")));
    // The extension may sit on a folder along the path; the last name here ends in ".docx" and the
    // filter still matches.
    QVERIFY(BKHExactExtensionFilter(".tmp").matches(QStringLiteral("/a.tmp/b.docx")));
    QVERIFY(BKHFileNameExactMatchFilter("b").matches(QStringLiteral("/a/b/")));

    // Adding or dropping a filter changes these sizes, so adjust them together with the rows
    // above.
    QCOMPARE(BKHFileUtils().localFilters.size(), 8u);
    QCOMPARE(BKHFileUtils().tempFilters.size(), 24u);
}

void TestFilters::allowedItem_data()
{
    QTest::addColumn<QString>("allowed"); // "-": none; comma-separated
    QTest::addColumn<QString>("blocked");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("expected");

    QTest::newRow("allowed: upper-case extension") << ".docx" << "-" << "report.DOCX" << true;
    QTest::newRow("allowed: other type") << ".docx" << "-" << "report.pdf" << false;
    // A name without an extension is looked up as ".", so it is refused here and passes in the
    // next row, which lists ".".
    QTest::newRow("allowed: no extension is '.'") << ".docx" << "-" << "Makefile" << false;
    QTest::newRow("allowed: '.' listed") << ".docx,." << "-" << "Makefile" << true;
    // Once the allowed list has entries the blocked list is not consulted, so a type in both
    // passes.
    QTest::newRow("allowed wins over blocked") << ".docx" << ".docx" << "a.docx" << true;
    QTest::newRow("allowed: server path") << ".docx" << "-" << "\\Share\\Plan.docx" << true;
    // The temporary prefix does not pass by itself: the type behind it must be allowed, which is
    // why "~$report.pdf" below is refused.
    QTest::newRow("allowed: Office owner file of an allowed type") << ".docx" << "-" << "~$report.docx" << true;
    QTest::newRow("allowed: Word lock file") << ".docx" << "-" << "~WRL0001.tmp" << true;
    QTest::newRow("allowed: safe-save copy") << ".docx" << "-" << "report.docx.sb-12-ab" << true;
    QTest::newRow("allowed: owner-file name, other type") << ".docx" << "-" << "~$report.pdf" << false;
    // This check wants ".tmp" at the end, unlike the temporary filter, which accepts it anywhere
    // in the name.
    QTest::newRow("allowed: .tmp inside the name") << ".docx" << "-" << "setup.tmp.exe" << false;
    // The filters spell these in capitals; so do the editors.
    QTest::newRow("allowed: Word temporary extension") << ".docx" << "-" << "Report.~WRD" << true;
    QTest::newRow("allowed: Word lock extension") << ".docx" << "-" << "x.~WRL" << true;

    QTest::newRow("blocked: upper-case") << "-" << ".exe" << "setup.EXE" << false;
    // The last extension is ".tmp", which is not blocked; with "setup.tmp.exe" the last one is
    // ".exe" and the file is refused.
    QTest::newRow("blocked: temporary extension") << "-" << ".exe" << "setup.exe.tmp" << true;
    QTest::newRow("blocked: other type") << "-" << ".exe" << "readme.txt" << true;
    QTest::newRow("blocked: .tmp inside the name") << "-" << ".exe" << "setup.tmp.exe" << false;
    QTest::newRow("blocked: owner-file name") << "-" << ".exe" << "~$x.exe" << false;
    QTest::newRow("blocked: Word temp name") << "-" << ".exe" << "~WRD0001.exe" << false;
    QTest::newRow("blocked: .sb- copy") << "-" << ".exe" << "setup.exe.sb-1-2" << true;
    QTest::newRow("blocked: mactf") << "-" << ".exe" << "a.exe.MACTF" << true;
    // An empty allowed list does not mean that nothing is allowed; it counts as no list and the
    // blocked one decides.
    QTest::newRow("empty allowed falls back to blocked") << "" << ".exe" << "a.exe" << false;

    QTest::newRow("no lists") << "-" << "-" << "setup.exe" << true;
    QTest::newRow("empty lists") << "" << "" << "setup.exe" << true;
}

void TestFilters::allowedItem()
{
    QFETCH(QString, allowed);
    QFETCH(QString, blocked);
    QFETCH(QString, path);
    QFETCH(bool, expected);
    Session::setAllowedFileTypes(listFrom(allowed));
    Session::setBlockedFileTypes(listFrom(blocked));
    // The static form and the member of a File item are asked about the same path and must agree.
    QCOMPARE(BKHItem::isAllowedItem(path), expected);
    BKHItem file(BKHItem::IType::File, path, std::nullopt, std::nullopt);
    QCOMPARE(file.isAllowedItem(), expected);
}

void TestFilters::fileTypeBlocked_data()
{
    QTest::addColumn<QString>("allowed");
    QTest::addColumn<QString>("blocked");
    QTest::addColumn<QString>("path");
    // The sense is the reverse of the table above: true means that the type is refused.
    QTest::addColumn<bool>("expected");

    QTest::newRow("not in allowed") << ".docx" << "-" << "/a/b.pdf" << true;
    QTest::newRow("in allowed, upper-case") << ".docx" << "-" << "/a/b.DOCX" << false;
    QTest::newRow("allowed ignores blocked") << ".pdf" << ".pdf" << "b.pdf" << false;
    QTest::newRow("allowed: no extension") << ".docx" << "-" << "/a/README" << true;
    QTest::newRow("empty allowed uses blocked") << "" << ".exe" << "x.exe" << true;
    QTest::newRow("blocked no extension") << "-" << "." << "README" << true;
    QTest::newRow("blocked other") << "-" << ".exe" << "x.txt" << false;
    QTest::newRow("no temporary pass") << "-" << ".exe" << "~$x.exe" << true;
    // The path's extension is lowered before the lookup but the list entry is not, so an entry in
    // capitals cannot match; lists need lower-case entries.
    QTest::newRow("entries are exact") << "-" << ".EXE" << "x.exe" << false;
    QTest::newRow("no lists") << "-" << "-" << "x.exe" << false;
}

void TestFilters::fileTypeBlocked()
{
    QFETCH(QString, allowed);
    QFETCH(QString, blocked);
    QFETCH(QString, path);
    QFETCH(bool, expected);
    Session::setAllowedFileTypes(listFrom(allowed));
    Session::setBlockedFileTypes(listFrom(blocked));
    QCOMPARE(isFileTypeBlocked(path), expected);
}

void TestFilters::itemKindsOtherThanFileAlwaysPass()
{
    Session::setAllowedFileTypes(QStringList{QStringLiteral(".docx")});
    for (BKHItem::IType type : {BKHItem::IType::Dir, BKHItem::IType::HLink, BKHItem::IType::SLink})
        QVERIFY(BKHItem(type, QStringLiteral("x.exe"), std::nullopt, std::nullopt).isAllowedItem());
    // Shows that the list is in force: the same name is refused as a file, so the passes above
    // come from the item's kind.
    QVERIFY(!BKHItem(BKHItem::IType::File, QStringLiteral("x.exe"), std::nullopt, std::nullopt).isAllowedItem());
}

void TestFilters::officeDocument_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("expected");
    QTest::newRow("xlsx") << "Budget.xlsx" << true;
    // ".doc" is searched for anywhere in the name, with its dot and in lower case, as the rows
    // below confirm.
    QTest::newRow("inside the name") << "old.doc.bak" << true;
    QTest::newRow("ppt") << "Deck.ppt" << true;
    QTest::newRow("capitals") << "Budget.XLSX" << false;
    QTest::newRow("text") << "notes.txt" << false;
    QTest::newRow("no dot") << "docx" << false;
}

void TestFilters::officeDocument()
{
    QFETCH(QString, name);
    QFETCH(bool, expected);
    QCOMPARE(isOfficeDocument(name), expected);
}

void TestFilters::itemDescriptionAndAttributes()
{
    BKHItem folder(BKHItem::IType::Dir, QStringLiteral("Docs"), std::nullopt, std::nullopt);
    QCOMPARE(folder.description(), QStringLiteral("{[DIR] name: Docs}"));
    QCOMPARE(folder.length, 0u);
    QVERIFY(!folder.isLocked && !folder.isReadOnly && !folder.isWriting && !folder.downloadDisabled);
    QVERIFY(!folder.wopiEditUrl);

    // The log shows the local wall-clock time labelled as UTC.
    const QDateTime created(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::UTC);
    // The expected text is worked out in the machine's own zone, so the check holds anywhere. Two
    // hours ahead of UTC, 14:07:09 becomes 16:07:09 and is still followed by "+0000".
    const QString wallClock = created.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    BKHItem file(BKHItem::IType::File, QStringLiteral("a.txt"), created, std::nullopt);
    file.length = 12;
    file.isReadOnly = true;
    QCOMPARE(file.description(),
             QStringLiteral("{[FILE] name: a.txt, createdAt: %1 +0000}").arg(wallClock));

    const QVariantMap attributes = file.fileAttributes();
    QCOMPARE(attributes.value(FileAttributeKey::creationDate).toDateTime(), created);
    // A missing date leaves its key out of the map instead of storing an invalid value.
    QVERIFY(!attributes.contains(FileAttributeKey::modificationDate));
    // The item's read-only flag, set above, is what comes out as the append-only attribute.
    QCOMPARE(attributes.value(FileAttributeKey::appendOnly).toBool(), true);
    QCOMPARE(attributes.value(FileAttributeKey::size).toULongLong(), 12u);
    QCOMPARE(BKHItem::description(BKHItem::IType::HLink), QStringLiteral("HLINK"));
    QCOMPARE(BKHItem::description(BKHItem::IType::SLink), QStringLiteral("SLINK"));
}

void TestFilters::fileExistence()
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("f")));
    // Opening for writing is what creates the empty file that is looked for below.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QCOMPARE(existence(QUrl::fromLocalFile(dir.path())), FileExistence::directory);
    QCOMPARE(existence(QUrl::fromLocalFile(file.fileName())), FileExistence::file);
    QCOMPARE(existence(QUrl::fromLocalFile(dir.filePath(QStringLiteral("none")))), FileExistence::none);
}

QTEST_GUILESS_MAIN(TestFilters)
#include "tst_Filters.moc"
