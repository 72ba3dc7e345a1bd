// Order, filter, merge and the item texts of the browser: the rules every view shares.

#include "browser/FileTypes.h"
#include "browser/FolderListing.h"
#include "browser/ItemOrdering.h"
#include "browser/ItemTexts.h"
#include "browser/BrowserListModel.h"
#include "common/Session.h"

#include <QTest>
#include <QTimeZone>

namespace {

// Builds a listing entry by hand, without going through makeListedItem. The path has a slash
// before the share and a backslash after it, so item("a1") gets "/S\a1". Size 0 and no date are
// the defaults, so tests that omit them compare items that tie on both.
DLPItemRef item(const QString& name, bool isFile = true, quint64 length = 0,
                std::optional<QDateTime> modified = std::nullopt)
{
    DLPItemRef it = DLPItem::make();
    it->Name = name;
    it->fullPath = QStringLiteral("/S\\") + name;
    it->IsFile = isFile;
    it->Length = length;
    it->dateModified = modified;
    return it;
}

// Noon UTC on a January 2024 day. Dates therefore order by d, which has to stay within 1 to 31 to
// form a valid date.
QDateTime day(int d)
{
    return QDateTime(QDate(2024, 1, d), QTime(12, 0), QTimeZone::utc());
}

// Reduces one level to its names so a failed comparison prints readable text. Children are not
// visited, so nested levels need their own call.
QStringList names(const QList<DLPItemRef>& items)
{
    QStringList out;
    for (const DLPItemRef& it : items)
        out.append(it->Name);
    return out;
}

QList<DLPItemRef> sample()
{
    // Server order; equal sizes and a missing date on purpose.
    return {item("b10.txt", true, 300, day(3)), item("B2.pdf", true, 300, day(5)), item("a1.docx", true, 10),
            item("Zeta", false, 0, day(9)), item("alpha", false, 0, day(1)), item("c.unknownext", true, 5000, day(2)),
            item("README", true, 1, day(4))};
}

} // namespace

// Qt Test runs the private slots in declaration order. A slot ending in _data fills a table, and
// the slot of the same name without the suffix then runs once per row, reading the columns with
// QFETCH. Column names and types must agree between the two, because QFETCH looks them up at run
// time.
class tst_BrowserOrdering : public QObject
{
    Q_OBJECT
private slots:
    // Runs once before the other slots. The expected texts, such as "1.5 MB" and "Mar 5, 2024 2:07
    // PM", hold for US English and UTC, so the machine's own settings must not leak in.
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        qputenv("TZ", "UTC");
        // Changing the environment variable alone does not update the C library's time zone state;
        // tzset makes it read TZ again.
        tzset();
    }

    void sorting_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("ascending");
        QTest::addColumn<QStringList>("expected");
        // Case is ignored and digit runs compare as numbers: "B2.pdf" precedes "b10.txt" because 2
        // is less than 10, although the character '1' sorts before '2'.
        QTest::newRow("name A-Z, digits by value")
            << "Name" << true << QStringList{"a1.docx", "alpha", "B2.pdf", "b10.txt", "c.unknownext", "README", "Zeta"};
        QTest::newRow("name Z-A")
            << "Name" << false << QStringList{"Zeta", "README", "c.unknownext", "b10.txt", "B2.pdf", "alpha", "a1.docx"};
        // "Ascending" size is largest first; equal sizes keep the server's order.
        QTest::newRow("length largest first")
            << "Length" << true << QStringList{"c.unknownext", "b10.txt", "B2.pdf", "a1.docx", "README", "Zeta", "alpha"};
        // This is not the mirror image of the row above. Zeta still precedes alpha (both 0) and
        // b10.txt still precedes B2.pdf (both 300), so reversing an ascending result instead of
        // flipping the comparison would fail here.
        QTest::newRow("length smallest first")
            << "Length" << false << QStringList{"Zeta", "alpha", "README", "a1.docx", "b10.txt", "B2.pdf", "c.unknownext"};
        // Newest first puts the undated file last; oldest first puts it first.
        QTest::newRow("date newest first")
            << "dateModified" << true << QStringList{"Zeta", "B2.pdf", "README", "b10.txt", "c.unknownext", "alpha", "a1.docx"};
        QTest::newRow("date oldest first")
            << "dateModified" << false << QStringList{"a1.docx", "alpha", "c.unknownext", "b10.txt", "README", "B2.pdf", "Zeta"};
        // A key the sort does not know must leave the server's order untouched, in contrast to
        // falling back to the name.
        QTest::newRow("unknown key keeps order")
            << "Owner" << true << QStringList{"b10.txt", "B2.pdf", "a1.docx", "Zeta", "alpha", "c.unknownext", "README"};
    }

    // The key is passed twice: first for the folder's own level, then for the levels below it. The
    // sort works in place, so the result is read back from folder.child.
    void sorting()
    {
        QFETCH(QString, key);
        QFETCH(bool, ascending);
        QFETCH(QStringList, expected);
        DLPItem folder;
        folder.child = sample();
        sortItemTree(folder, key, key, ascending);
        QCOMPARE(names(folder.child), expected);
    }

    // Folders keep their relative order and lead (or trail); files group by kind text; no
    // extension sorts as "Document".
    void sortingByKind()
    {
        DLPItem folder;
        folder.child = sample();
        sortItemTree(folder, SortKey::kind, SortKey::kind, true);
        QStringList got = names(folder.child);
        // Server order, not alphabetical order: sorting the two folders by name would put alpha
        // first.
        QCOMPARE(got.mid(0, 2), (QStringList{"Zeta", "alpha"}));
        // The expected sequence is derived from the kind texts themselves, so this check does not
        // depend on how each file type is worded. It proves the grouping, while the order of files
        // with the same kind stays open.
        QStringList kinds;
        for (const DLPItemRef& it : folder.child.mid(2))
            kinds.append(fileKindText(it->Name));
        QStringList sorted = kinds;
        std::stable_sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) { return compareNatural(a, b) < 0; });
        QCOMPARE(kinds, sorted);
        // README has no extension and supplies this text. Without the check, the comparison above
        // would pass with any wording for it.
        QVERIFY(kinds.contains(QStringLiteral("Document")));

        // Starts from the list just sorted, not from a new sample. Of seven items five are files,
        // so the folders must now sit at index 5 and 6, still with Zeta first.
        sortItemTree(folder, SortKey::kind, SortKey::kind, false);
        got = names(folder.child);
        QCOMPARE(got.mid(5), (QStringList{"Zeta", "alpha"}));
    }

    // Loaded levels below are sorted with the window's key.
    void sortingDescends()
    {
        // The top level gets the length key and the levels below get the name key. The three
        // children all have size 0, so sorting them by length would leave b10, B2, a1; the
        // expected order can only come from the second key. The result is visible through sub
        // because top.child refers to the same object.
        DLPItem top;
        DLPItemRef sub = item("sub", false);
        sub->child = {item("b10"), item("B2"), item("a1")};
        top.child = {sub};
        sortItemTree(top, SortKey::length, SortKey::name, true);
        QCOMPARE(names(sub->child), (QStringList{"a1", "B2", "b10"}));
    }

    void shareOrder()
    {
        // Shares follow the same natural order as names, with Share2 before share10, and a share
        // without a path goes last. The "-" makes that missing path visible in the compared list.
        QList<BKHShare> shares(4);
        shares[0].sharePath = QStringLiteral("share10");
        shares[1].sharePath = QStringLiteral("Share2");
        shares[2].sharePath = std::nullopt;
        shares[3].sharePath = QStringLiteral("alpha");
        QStringList got;
        for (const BKHShare& share : sortShares(shares))
            got.append(share.sharePath.value_or(QStringLiteral("-")));
        QCOMPARE(got, (QStringList{"alpha", "Share2", "share10", "-"}));
    }

    // The filter text is a plain substring and is not trimmed: a single blank selects the names
    // that contain a blank, and "REP" does not find "R e p.txt".
    void filter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("any case") << "REP" << QStringList{"Report.docx", "prep.txt"};
        QTest::newRow("a blank") << " " << QStringList{"R e p.txt", "My file", "Cafe\u0301 menu"};
        // The typed text holds one precomposed character, the file name an "e" followed by a
        // combining accent. They match only if both sides are brought to the same Unicode form
        // first.
        QTest::newRow("composed matches decomposed") << "caf\u00e9" << QStringList{"Cafe\u0301 menu"};
        // Normalizing must not drop the accent: in the name it stands between the "e" and the
        // blank, so the plain text finds nothing.
        QTest::newRow("no diacritic folding") << "cafe menu" << QStringList{};
    }

    // Comparing whole lists also pins the order: matches come out in the order of the source list.
    void filter()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        const QList<DLPItemRef> items{item("Report.docx"), item("prep.txt"), item("R e p.txt"), item("My file"),
                                      item("Cafe\u0301 menu")};
        QCOMPARE(names(filterItems(items, text)), expected);
    }

    // Unchanged items keep object, place and children; changed and new ones go to the end.
    void merge_data()
    {
        // A trailing "+" in a spec marks a larger file and is not part of the name. The last
        // column lists the names whose merged entry must be the very object held before, children
        // included.
        QTest::addColumn<QStringList>("held");
        QTest::addColumn<QStringList>("fresh");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("keptObjects");
        // The fresh list is reversed on purpose: a different server order alone must not move rows
        // that are already shown.
        QTest::newRow("same list") << QStringList{"a", "b", "c"} << QStringList{"c", "b", "a"}
                                   << QStringList{"a", "b", "c"} << QStringList{"a", "b", "c"};
        QTest::newRow("renamed") << QStringList{"a", "b", "c"} << QStringList{"a", "x", "c"}
                                 << QStringList{"a", "c", "x"} << QStringList{"a", "c"};
        // Same name but size 2 instead of 1, so "b" is replaced by the fresh object. The names
        // look unchanged, and only the last column reveals the replacement.
        QTest::newRow("resized") << QStringList{"a", "b"} << QStringList{"a", "b+"}
                                 << QStringList{"a", "b"} << QStringList{"a"};
        // The held "b" stays first although the server now lists "a" before it; the new items
        // follow in the order of the fresh list.
        QTest::newRow("added") << QStringList{"b"} << QStringList{"a", "b", "c"}
                               << QStringList{"b", "a", "c"} << QStringList{"b"};
        QTest::newRow("emptied") << QStringList{"a", "b"} << QStringList{} << QStringList{} << QStringList{};
        QTest::newRow("from nothing") << QStringList{} << QStringList{"a"} << QStringList{"a"} << QStringList{};
    }

    void merge()
    {
        QFETCH(QStringList, held);
        QFETCH(QStringList, fresh);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, keptObjects);
        // Turns a spec into items: "b+" becomes an item named "b" with length 2, a plain "b" gets
        // length 1. The loop copies each name because removing the marker modifies it.
        auto build = [](const QStringList& spec) {
            QList<DLPItemRef> out;
            for (QString name : spec) {
                const bool bigger = name.endsWith('+');
                name.remove('+');
                out.append(item(name, true, bigger ? 2 : 1));
            }
            return out;
        };
        const QList<DLPItemRef> oldItems = build(held);
        // Fresh items get no child, so a single child later proves that an entry still carries the
        // contents loaded before the merge.
        for (const DLPItemRef& it : oldItems)
            it->child = {DLPItem::make()};
        const QList<DLPItemRef> merged = mergeItems(oldItems, build(fresh));
        QCOMPARE(names(merged), expected);
        QStringList kept;
        for (const DLPItemRef& it : merged) {
            // The search compares the references, not names, so a new item with an old name does
            // not count as kept.
            if (std::find(oldItems.begin(), oldItems.end(), it) != oldItems.end() && it->child.size() == 1)
                kept.append(it->Name);
        }
        QCOMPARE(kept, keptObjects);
    }

    // Each item here is built separately, so matches rest on content and not on identity.
    // firstUnmatched gives the position in its first list of the first item without a partner in
    // the second: x is found in b, y is not, hence 1. The order of the second list does not
    // matter, and an empty one leaves index 0 unmatched.
    void matchingLookups()
    {
        const QList<DLPItemRef> a{item("x"), item("y"), item("z")};
        const QList<DLPItemRef> b{item("z"), item("x")};
        QCOMPARE(indexOfMatch(a, *item("y")), std::optional<qsizetype>(1));
        QCOMPARE(indexOfMatch(b, *item("y")), std::nullopt);
        QCOMPARE(firstUnmatched(a, b), std::optional<qsizetype>(1));
        QCOMPARE(firstUnmatched(a, {}), std::optional<qsizetype>(0));
        QCOMPARE(firstUnmatched(b, a), std::nullopt);
    }

    void shareRoots_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("expected"); // name, then "!" when restricted
        QTest::newRow("none") << QByteArray("[]") << QStringList{};
        // Paths arrive percent-encoded and are shown decoded. A top-level share that does not
        // mention DownloadEnabled is unrestricted.
        QTest::newRow("blanks and restriction")
            << QByteArray(R"([{"SharePath":"Team%20A"},{"SharePath":"Locked","DownloadEnabled":false}])")
            << QStringList{"Team A", "Locked!"};
        // An empty path yields no root of its own, but its stacked shares become roots. For these
        // the default is the reverse: without DownloadEnabled set to true, "Inner" is restricted.
        QTest::newRow("empty path keeps its stacked shares")
            << QByteArray(R"([{"SharePath":"","StackedShares":[{"ShareName":"Inner"},{"ShareName":"Open","DownloadEnabled":true}]}])")
            << QStringList{"Inner!", "Open"};
        // Turning the mapper off hides just that entry. The stacked shares of a hidden share are
        // judged one by one, and a missing flag counts as on, so "Shown" remains.
        QTest::newRow("mapper off")
            << QByteArray(R"([{"SharePath":"Hidden","MapperClientEnabled":false,"StackedShares":[{"ShareName":"Off","MapperClientEnabled":false},{"ShareName":"Shown"}]}])")
            << QStringList{"Shown!"};
        // A missing path differs from an empty one: it still produces a root, under a placeholder
        // name.
        QTest::newRow("no path") << QByteArray(R"([{"DownloadEnabled":true}])") << QStringList{"Unnamed DLP folder"};
    }

    void shareRoots()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, expected);
        QString error;
        const std::optional<QList<BKHShare>> shares = BKHShare::decodeList(json, &error);
        // A failed check returns from the test here, so the dereference below is reached only with
        // a decoded list. The decoder's error text becomes the failure message.
        QVERIFY2(shares, qPrintable(error));
        QStringList got;
        for (const DLPItemRef& root : makeShareRoots(*shares)) {
            got.append(root->Name + (root->downloadDisabled ? "!" : ""));
            // The path is built from the decoded name, so "Team%20A" gives "/Team A".
            QCOMPARE(root->fullPath, QLatin1Char('/') + root->Name);
            QVERIFY(root->root && !root->IsFile);
        }
        QCOMPARE(got, expected);
    }

    // Units step by 1000, not 1024. The rows sit on the boundaries where rounding and the choice
    // of unit interact.
    void byteCounts_data()
    {
        QTest::addColumn<quint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << quint64(0) << "Zero KB";
        QTest::newRow("1") << quint64(1) << "1 byte";
        QTest::newRow("999") << quint64(999) << "999 bytes";
        QTest::newRow("1000") << quint64(1000) << "1 KB";
        QTest::newRow("1499") << quint64(1499) << "1 KB";
        QTest::newRow("999499") << quint64(999499) << "999 KB";
        // 999.5 KB would round to 1000 KB, so the value moves up a unit; one byte less still reads
        // 999 KB.
        QTest::newRow("999500") << quint64(999500) << "1 MB";
        QTest::newRow("1.5 MB") << quint64(1500000) << "1.5 MB";
        QTest::newRow("1.25 GB") << quint64(1250000000) << "1.25 GB";
        // Trailing zeros are dropped, so this is not "2.00 GB".
        QTest::newRow("2 GB") << quint64(2000000000) << "2 GB";
        // The largest 64-bit value, 18446744073709551615, must pass through without overflow and
        // rounds to 18.45.
        QTest::newRow("max") << std::numeric_limits<quint64>::max() << "18.45 EB";
    }

    void byteCounts()
    {
        QFETCH(quint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(byteCountText(bytes), text);
    }

    void dateText()
    {
        QCOMPARE(dateModifiedText(std::nullopt), QString());
        const QString text = dateModifiedText(QDateTime(QDate(2024, 3, 5), QTime(14, 7), QTimeZone::utc()));
        // Start and end are checked separately because the kind of space before "PM" differs
        // between versions of the locale data.
        QVERIFY2(text.startsWith(QStringLiteral("Mar 5, 2024 2:07")) && text.endsWith(QStringLiteral("PM")), qPrintable(text));
    }

    void kinds_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isFile");
        QTest::addColumn<QString>("kind");
        // The file flag decides before the extension does, so a folder named like a program is
        // still a folder.
        QTest::newRow("folder") << "setup.exe" << false << "Folder";
        QTest::newRow("no extension") << "README" << true << "Document";
        QTest::newRow("plain text") << "notes.txt" << true << "Plain Text";
        QTest::newRow("pdf") << "a.pdf" << true << "PDF document";
    }

    void kinds()
    {
        QFETCH(QString, name);
        QFETCH(bool, isFile);
        QFETCH(QString, kind);
        QCOMPARE(kindColumnText(*item(name, isFile)), kind);
    }

    void fileTypes()
    {
        QCOMPARE(typeIdentifier(QStringLiteral("README")), std::nullopt);
        // A full path with backslashes is accepted and the case of the extension does not matter.
        QCOMPARE(typeIdentifier(QStringLiteral("/S\\x\\a.PDF")), std::optional<QString>("application/pdf"));
        // An unknown extension still gets a type and a description.
        QVERIFY(typeIdentifier(QStringLiteral("a.zzqq")).has_value());
        QVERIFY(typeDescription(QStringLiteral("a.zzqq")).has_value());
        QVERIFY(fileTypeIcon(QStringLiteral("README")).isNull());
        QVERIFY(!fileTypeIcon(QStringLiteral("a.pdf")).isNull());
        QVERIFY(!folderIcon().isNull());
    }

    void listedItems_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isFile");
        QTest::addColumn<quint64>("length");
        QTest::addColumn<QVariant>("mapLimit");
        QTest::addColumn<QVariant>("serverLimit");
        QTest::addColumn<QString>("shownName");
        QTest::addColumn<bool>("blocked");
        // An invalid QVariant means that the limit is not set at all, which is different from a
        // limit of 0.
        const QVariant none;
        const QVariant tenMiB = 10.0 * 1048576;
        QTest::newRow("plain") << "a.txt" << true << quint64(5) << none << none << "a.txt" << false;
        QTest::newRow("blocked type") << "setup.exe" << true << quint64(5) << none << none << "[blocked file type][setup.exe]" << true;
        QTest::newRow("folder of blocked name") << "setup.exe" << false << quint64(0) << none << none << "setup.exe" << false;
        // The limit is inclusive: 10 * 1048576 is 10485760, and a file of exactly that size
        // passes. The next row adds one byte and is blocked.
        QTest::newRow("at the limit") << "big.bin" << true << quint64(10485760) << tenMiB << none << "big.bin" << false;
        QTest::newRow("over the limit") << "big.bin" << true << quint64(10485761) << tenMiB << none
                                        << "[exceeded max map drive file size][big.bin]" << true;
        QTest::newRow("server limit applies") << "big.bin" << true << quint64(10485761) << none << tenMiB
                                              << "[exceeded max map drive file size][big.bin]" << true;
        // The map limit replaces the server limit; the smaller of the two is not taken. The file
        // exceeds the server's 10 MiB but stays under 20 MiB, so it is allowed.
        QTest::newRow("map limit first") << "big.bin" << true << quint64(10485761) << QVariant(20.0 * 1048576) << tenMiB
                                         << "big.bin" << false;
        // The type marker is applied first and the size marker wraps the result, which fixes the
        // nesting of the brackets.
        QTest::newRow("both markers") << "setup.exe" << true << quint64(10485761) << tenMiB << none
                                      << "[exceeded max map drive file size][[blocked file type][setup.exe]]" << true;
        // A name that arrives with a marker from the server counts as blocked and is not wrapped
        // again.
        QTest::newRow("server marked") << "[exceeded max download size] x.iso" << true << quint64(1) << none << none
                                       << "[exceeded max download size] x.iso" << true;
    }

    void listedItems()
    {
        QFETCH(QString, name);
        QFETCH(bool, isFile);
        QFETCH(quint64, length);
        QFETCH(QVariant, mapLimit);
        QFETCH(QVariant, serverLimit);
        QFETCH(QString, shownName);
        QFETCH(bool, blocked);
        // Session state is shared by the whole process, so limits from the previous row must go
        // first. The reset at the end does not replace this one, since a failed check returns
        // before reaching it.
        Session::resetForTesting();
        Session::setBlockedFileTypes(QStringList{QStringLiteral(".exe")});
        if (mapLimit.isValid())
            Session::setMapDriveSizeLimit(mapLimit.toDouble());
        if (serverLimit.isValid())
            Session::setServerFileSizeLimit(serverLimit.toDouble());
        FileSystemInfoEx3 entry;
        entry.Name = name;
        entry.IsFile = isFile;
        entry.Length = length;
        DLPItem parent;
        parent.fullPath = QStringLiteral("/Share\\dir");
        parent.downloadDisabled = true;
        const DLPItemRef made = makeListedItem(entry, parent);
        QCOMPARE(made->Name, shownName);
        QCOMPARE(made->blocked, blocked);
        // The path keeps the raw server name even when the shown name carries markers, so the two
        // must not be derived from each other.
        QCOMPARE(made->fullPath, QStringLiteral("/Share\\dir\\") + name);
        // The entry does not set the flag itself; it is inherited from the parent.
        QVERIFY(made->downloadDisabled);
        QVERIFY(!made->root);
        Session::resetForTesting();
    }

    void listedItemUnderVirtualRoot()
    {
        FileSystemInfoEx3 entry;
        entry.Name = QStringLiteral("Projects");
        entry.CreationTimeUtc = QStringLiteral("2024-02-03T04:05:06.1234567Z");
        entry.LastWriteTimeUtc = QStringLiteral("");
        entry.DownloadDisabled = true;
        entry.ProviderType = QStringLiteral("OneDrive");
        // A default-constructed parent stands for the level above the shares. Its entries become
        // roots and their paths start with "dav". Here the download restriction comes from the
        // entry, not from the parent.
        const DLPItemRef made = makeListedItem(entry, DLPItem());
        QCOMPARE(made->fullPath, QStringLiteral("dav\\Projects"));
        QVERIFY(made->root && made->downloadDisabled && !made->IsFile);
        QCOMPARE(made->dateCreated, std::optional<QDateTime>(QDateTime(QDate(2024, 2, 3), QTime(4, 5, 6), QTimeZone::utc())));
        QVERIFY(!made->dateModified);
        QCOMPARE(made->provider, std::optional<QString>("OneDrive"));
    }

    void listingDates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("parses");
        QTest::newRow("plain Z") << "2024-02-03T04:05:06Z" << true;
        QTest::newRow("seven digits") << "2024-02-03T04:05:06.1234567Z" << true;
        // 05:05:06 at one hour ahead of UTC is the same instant as 04:05:06Z, so the offset has to
        // be applied and not ignored.
        QTest::newRow("offset") << "2024-02-03T05:05:06+01:00" << true;
        // Without a zone the instant would be ambiguous, so the text is refused and not read as
        // local time.
        QTest::newRow("no zone") << "2024-02-03T04:05:06" << false;
        QTest::newRow("hour 24") << "2024-02-03T24:05:06Z" << false;
        QTest::newRow("empty") << "" << false;
    }

    void listingDates()
    {
        QFETCH(QString, text);
        QFETCH(bool, parses);
        const std::optional<QDateTime> date = parseListingDate(text);
        QCOMPARE(date.has_value(), parses);
        // The rows that parse all name this instant, so one expected value serves them. The
        // seven-digit row also shows that the fraction is dropped, since the expected time has no
        // milliseconds.
        if (date)
            QCOMPARE(*date, QDateTime(QDate(2024, 2, 3), QTime(4, 5, 6), QTimeZone::utc()));
    }

    void viewerTypes_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QStringList>("types");
        QTest::newRow("quoted") << "\".pdf.docx\"" << QStringList{"pdf", "docx"};
        QTest::newRow("bare") << ".pdf.docx" << QStringList{"pdf", "docx"};
        // Each type begins at a dot, so text before the first dot is discarded.
        QTest::newRow("no leading dot") << "pdf.docx" << QStringList{"docx"};
        QTest::newRow("empty") << "" << QStringList{};
    }

    void viewerTypes()
    {
        QFETCH(QString, reply);
        QFETCH(QStringList, types);
        QCOMPARE(parseViewerFileTypes(reply), types);
    }

    // The uploads of dropped files record progress under three key forms; only a number counts.
    void uploadProgressKeys_data()
    {
        QTest::addColumn<QVariantMap>("progress");
        QTest::addColumn<QVariant>("expected");
        // "report.docx" has 11 characters; without the last 4 it is "report.", with the dot kept.
        QTest::newRow("folder and name less 4") << QVariantMap{{"/Share/dir/report.", 0.25}} << QVariant(0.25);
        // The extension "docx" counts 4 characters, plus 5 makes 9, which leaves "re" of the 11.
        QTest::newRow("name less extension and 5") << QVariantMap{{"/Share/dir/re", 0.5}} << QVariant(0.5);
        // A non-numeric value under the first key does not end the search; the number under the
        // next key is used.
        QTest::newRow("text skipped") << QVariantMap{{"/Share/dir/report.", "x"}, {"/Share/dir/re", 0.75}} << QVariant(0.75);
        QTest::newRow("whole name") << QVariantMap{{"/Share/dir/report.docx", 0.25}} << QVariant();
    }

    void uploadProgressKeys()
    {
        QFETCH(QVariantMap, progress);
        QFETCH(QVariant, expected);
        DLPItem file;
        file.Name = QStringLiteral("report.docx");
        // The item's path uses backslashes while the progress keys use slashes, so the lookup has
        // to convert the separators.
        file.fullPath = QStringLiteral("/Share\\dir\\report.docx");
        const std::optional<double> value = uploadProgressValue(file, progress);
        QCOMPARE(value.has_value(), expected.isValid());
        if (value)
            QCOMPARE(*value, expected.toDouble());
    }
};

// Supplies main() together with the application object that the icon checks rely on. The moc
// output is included below because the Q_OBJECT class is declared in a source file and not in a
// header.
QTEST_MAIN(tst_BrowserOrdering)
#include "tst_BrowserOrdering.moc"
