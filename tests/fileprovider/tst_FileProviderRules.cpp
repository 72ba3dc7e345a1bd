// The extension's rules that need no server: capabilities and decorated names, version texts,
// the notice throttle, page tokens and paging, the file-type test and the root's shares.
#include "fileprovider/ExtensionState.h"
#include "fileprovider/FileProviderEnumerator.h"
#include "fileprovider/FileProviderExtension.h"
#include "fileprovider/FileProviderItem.h"

#include "common/BKHCache.h"
#include "common/Preferences.h"
#include "common/Session.h"
#include "platform/core/SettingsStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Checks the extension's local rules table by table: most slots take their inputs and expected
// results from the rows of a matching data slot. The code under test reads shared state (Session,
// ExtensionState, the app group's settings store and the shared item cache), so a test first puts
// its values there and then asks an item, an enumerator or the extension for the result. Paging
// runs over a listing handed to ExtensionState, with PageObserver recording what arrives. The
// root's shares travel from JSON through the settings store into the extension, and come out as
// items, cache entries and Session limits.
class PageObserver : public fp::EnumerationObserver {
public:
    // An empty size makes suggestedPageSize() return nothing, which leaves the page size to the
    // enumerator.
    explicit PageObserver(std::optional<qint64> size) : m_size(size) {}
    // Adds up rather than overwrites, so a page delivered in several batches still gives its full
    // count.
    void didEnumerate(const QList<fp::ItemPtr>& items) override { count += items.size(); }
    void finishEnumerating(const std::optional<fp::Page>& next) override
    {
        nextPage = next;
        ++finishes;
    }
    // An error counts as a finish as well, but leaves nextPage empty; paging() expects exactly one
    // finish per request.
    void finishEnumeratingWithError(const fp::Error&) override { ++finishes; }
    std::optional<qint64> suggestedPageSize() const override { return m_size; }

    qint64 count = 0;
    int finishes = 0;
    std::optional<fp::Page> nextPage;

private:
    std::optional<qint64> m_size;
};

// Builds a file without a server. The item's identifier joins parent and name with a backslash, so
// "a" in "S" becomes "S\a". The remote item carries no dates, so two items made with the same
// arguments differ only as objects.
std::shared_ptr<FileProviderItem> fileItem(const QString& name, const QString& parent, quint64 length = 10)
{
    auto remote = std::make_shared<BKHItem>(BKHItem::IType::File, name, std::nullopt, std::nullopt);
    remote->length = length;
    return std::make_shared<FileProviderItem>(remote, parent);
}

} // namespace

// Qt Test calls a slot named X_data once to fill a table, then runs X once per row, with init()
// before each row. A new case is therefore usually just a new row, and a row must not count on
// state left by the one before.
class tst_FileProviderRules : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        // Qt Test runs this slot before init(), so the variable is in place before init() first
        // asks for the settings store. The settings then belong to the temporary folder instead of
        // the user's own.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    }

    void init()
    {
        // All three places need clearing because rows share identifiers. "Share\r.docx" is locked
        // by another in one row and must give 111 in the next, "locked by us"; a leftover mark in
        // ExtensionState would make that 1.
        Session::resetForTesting();
        ExtensionState::instance().reset();
        // The list of our own locks is kept in the settings store, so the two resets above are not
        // relied on for it. If it survived "locked by us", the row "locked, not by us" would find
        // its file in the list and give 111 instead of 1.
        platform::SettingsStore::appGroup().remove(Preferences::keyText(Preferences::Key::lockedFiles));
    }

    // The masks are compared as exact values. For a file, a disabled download or an exceeded limit
    // gives 0, and the disabled download wins over another session's lock; read-only, a foreign
    // lock or a too long identifier gives 1; otherwise it is 111. A folder gives 43, or 1 when
    // read-only or restricted.
    void capabilities_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QString>("flags"); // l locked, r read-only, d download disabled, o locked by other, f in "lockedFiles"
        QTest::addColumn<double>("mapLimit");    // 0: none
        QTest::addColumn<double>("serverLimit"); // 0: none
        QTest::addColumn<uint>("capabilities");
        QTest::addColumn<QString>("filename");

        const QString share = QStringLiteral("Share");
        QTest::newRow("writable file") << false << share << "a.txt" << 10LL << "" << 0.0 << 0.0 << 111u << "a.txt";
        QTest::newRow("download-disabled file") << false << share << "a.txt" << 10LL << "d" << 0.0 << 0.0 << 0u << "a.txt";
        QTest::newRow("writable folder") << true << share << "Dir" << 0LL << "" << 0.0 << 0.0 << 43u << "Dir";
        // The suffix is expected on a folder directly under the root container; the identifier
        // stays "Sec", as capabilities() checks.
        QTest::newRow("restricted folder") << true << fp::rootContainer << "Sec" << 0LL << "d" << 0.0 << 0.0 << 1u
                                           << "Sec [restricted]";
        QTest::newRow("read-only folder") << true << share << "Dir" << 0LL << "r" << 0.0 << 0.0 << 1u << "Dir";
        // The limit is inclusive: 101 bytes against 100 is refused, and the next row's 100 against
        // 100 is not. Exceeding it changes the shown name as well as the mask.
        QTest::newRow("one byte over the map limit") << false << share << "big.bin" << 101LL << "" << 100.0 << 0.0 << 0u
                                                     << "[exceeded max map drive file size][big.bin]";
        QTest::newRow("exactly the map limit") << false << share << "big.bin" << 100LL << "" << 100.0 << 0.0 << 111u
                                               << "big.bin";
        // A map limit replaces the server's limit; the smaller of the two does not win. 150 bytes
        // exceed the server's 100 but not the map limit of 200, so the file stays writable.
        QTest::newRow("map limit before server limit") << false << share << "big.bin" << 150LL << "" << 200.0 << 100.0
                                                       << 111u << "big.bin";
        QTest::newRow("server limit alone") << false << share << "big.bin" << 101LL << "" << 0.0 << 100.0 << 0u
                                            << "[exceeded max map drive file size][big.bin]";
        QTest::newRow("no limit") << false << share << "huge.bin" << (1LL << 40) << "" << 0.0 << 0.0 << 111u << "huge.bin";
        // Size limits apply to files only, so a length of 500 against a limit of 100 leaves the
        // folder's mask and name alone.
        QTest::newRow("folder over the limit") << true << share << "Dir" << 500LL << "" << 100.0 << 0.0 << 43u << "Dir";
        QTest::newRow("locked by another session") << false << share << "r.docx" << 10LL << "o" << 0.0 << 0.0 << 1u
                                                   << "r.docx";
        QTest::newRow("locked by another, download disabled") << false << share << "r.docx" << 10LL << "od" << 0.0 << 0.0
                                                              << 0u << "r.docx";
        QTest::newRow("locked by another beats our own lock") << false << share << "r.docx" << 10LL << "olf" << 0.0 << 0.0
                                                              << 1u << "r.docx";
        QTest::newRow("locked by us") << false << share << "r.docx" << 10LL << "lf" << 0.0 << 0.0 << 111u << "r.docx";
        QTest::newRow("locked, not by us") << false << share << "r.docx" << 10LL << "l" << 0.0 << 0.0 << 1u << "r.docx";
        QTest::newRow("read-only file") << false << share << "a.txt" << 10LL << "r" << 0.0 << 0.0 << 1u << "a.txt";
        // The length counts the whole identifier, parent included: "Share" (5) plus the backslash
        // (1) plus 225 makes 231. One character fewer, in the next row, is still writable, so 230
        // is the longest identifier that is.
        QTest::newRow("identifier of 231 characters") << false << share << QString(225, QLatin1Char('x')) << 10LL << ""
                                                      << 0.0 << 0.0 << 1u << QString(225, QLatin1Char('x'));
        QTest::newRow("identifier of 230 characters") << false << share << QString(224, QLatin1Char('x')) << 10LL << ""
                                                      << 0.0 << 0.0 << 111u << QString(224, QLatin1Char('x'));
    }

    void capabilities()
    {
        QFETCH(bool, folder);
        QFETCH(QString, parent);
        QFETCH(QString, name);
        QFETCH(qint64, length);
        QFETCH(QString, flags);
        QFETCH(double, mapLimit);
        QFETCH(double, serverLimit);
        QFETCH(uint, capabilities);
        QFETCH(QString, filename);

        auto remote = std::make_shared<BKHItem>(folder ? BKHItem::IType::Dir : BKHItem::IType::File, name, std::nullopt,
                                                std::nullopt);
        remote->length = quint64(length);
        remote->isLocked = flags.contains(QLatin1Char('l'));
        remote->isReadOnly = flags.contains(QLatin1Char('r'));
        remote->downloadDisabled = flags.contains(QLatin1Char('d'));
        // The item is made before the limits and locks are set, so capabilities() and filename()
        // have to look at the shared state when called and not keep what held at construction.
        const FileProviderItem item(remote, parent);
        // A limit of 0 is never passed on; the setter is skipped, which leaves the limit as init()
        // reset it.
        if (mapLimit > 0)
            Session::setMapDriveSizeLimit(mapLimit);
        if (serverLimit > 0)
            Session::setServerFileSizeLimit(serverLimit);
        if (flags.contains(QLatin1Char('o')))
            ExtensionState::instance().setLockedByOther(item.itemIdentifier(), true);
        // Entries in the list start with a backslash, so the item appears as "\Share\r.docx" while
        // its identifier is "Share\r.docx". The unrelated first entry makes sure that the whole
        // list is searched.
        if (flags.contains(QLatin1Char('f')))
            Preferences::set(QStringList{QStringLiteral("\\Other\\x.docx"), QLatin1Char('\\') + item.itemIdentifier()},
                             Preferences::Key::lockedFiles);

        QCOMPARE(item.capabilities(), capabilities);
        QCOMPARE(item.filename(), filename);
        // The identifier keeps the server's own name.
        QCOMPARE(item.itemIdentifier(), parent == fp::rootContainer ? name : parent + QLatin1Char('\\') + name);
        QCOMPARE(item.contentType(), folder ? fp::contentTypeFolder : fp::contentTypeItem);
    }

    // The text is seconds since the epoch with at least one decimal, at most milliseconds, and no
    // trailing zeros: 1709647629250 ms becomes "1709647629.25". A missing date and the epoch
    // itself both give "0.0".
    void versionText_data()
    {
        QTest::addColumn<QDateTime>("changedAt");
        QTest::addColumn<QString>("text");
        QTest::newRow("no date") << QDateTime() << "0.0";
        QTest::newRow("the epoch") << QDateTime::fromMSecsSinceEpoch(0, Qt::UTC) << "0.0";
        QTest::newRow("whole seconds") << QDateTime::fromMSecsSinceEpoch(1709647629000LL, Qt::UTC) << "1709647629.0";
        QTest::newRow("quarter second") << QDateTime::fromMSecsSinceEpoch(1709647629250LL, Qt::UTC) << "1709647629.25";
        QTest::newRow("one millisecond") << QDateTime::fromMSecsSinceEpoch(1709647629001LL, Qt::UTC) << "1709647629.001";
        QTest::newRow("before 1970") << QDateTime::fromMSecsSinceEpoch(-1500LL, Qt::UTC) << "-1.5";
    }

    void versionText()
    {
        QFETCH(QDateTime, changedAt);
        QFETCH(QString, text);
        // An invalid QDateTime in the table stands for no date, and has to become an empty
        // optional to take that path.
        const std::optional<QDateTime> date = changedAt.isValid() ? std::optional<QDateTime>(changedAt) : std::nullopt;
        QCOMPARE(FileProviderItem::versionText(date), text);
        auto remote = std::make_shared<BKHItem>(BKHItem::IType::File, QStringLiteral("a"), std::nullopt, date);
        const fp::ItemVersion version = FileProviderItem(remote, QStringLiteral("S")).itemVersion();
        // Content and metadata versions are the same text, so a changed date changes both at once.
        QCOMPARE(version.contentVersion, text.toUtf8());
        QCOMPARE(version.metadataVersion, text.toUtf8());
    }

    // A notice is posted when its item differs from the last one requested and more than 10 s have
    // passed since the start or the last posted notice. Every request records its item, even a
    // refused one, but a refusal does not restart the clock. In the last row B is posted at 20.5,
    // A at 30.5 is refused at exactly 10 s, and C at 30.6 passes, being 10.1 s after B.
    void throttle_data()
    {
        // Requests as "seconds after start:item:posted", the extension starting at 0.
        QTest::addColumn<QString>("requests");
        QTest::newRow("quiet first 10 s records the item") << "5:A:0,30:A:0";
        QTest::newRow("same item again, then another") << "20:A:1,50:A:0,80:B:1";
        QTest::newRow("both notices share the last item") << "20:A:1,40:A:0";
        QTest::newRow("too early still records") << "20:A:1,25:B:0,40:B:0,50:A:1";
        QTest::newRow("exactly 10 s is too early") << "10:A:0,20.5:B:1,30.5:A:0,30.6:C:1";
    }

    void throttle()
    {
        QFETCH(QString, requests);
        // A start other than 0 shows that the quiet period is measured from the time given to the
        // constructor, not from the clock's zero.
        const double start = 1000.0;
        NoticeThrottle throttle(start);
        for (const QString& request : requests.split(QLatin1Char(','))) {
            const QStringList parts = request.split(QLatin1Char(':'));
            QCOMPARE(throttle.request(start + parts[0].toDouble(), parts[1]), parts[2] == QStringLiteral("1"));
        }
    }

    void pageTokens_data()
    {
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<qint64>("index");
        // Both of the system's initial pages must read as index 0, since paging() starts from one
        // of them and not from a token.
        QTest::newRow("initial by date") << fp::initialPageSortedByDate() << 0LL;
        QTest::newRow("initial by name") << fp::initialPageSortedByName() << 0LL;
        QTest::newRow("token of 1") << FileProviderEnumerator::pageToken(1) << 1LL;
        QTest::newRow("token of 70000") << FileProviderEnumerator::pageToken(70000) << 70000LL;
        // Tokens are little-endian and missing high bytes count as zero: 0x02 + 0x01 * 256 = 258.
        QTest::newRow("short data") << QByteArray("\x02\x01", 2) << 258LL;
        // Only the first 8 bytes count, so the appended "xyz" must not alter the 3.
        QTest::newRow("long data reads 8 bytes") << (FileProviderEnumerator::pageToken(3) + QByteArray("xyz")) << 3LL;
    }

    void pageTokens()
    {
        QFETCH(QByteArray, page);
        QFETCH(qint64, index);
        QCOMPARE(FileProviderEnumerator::pageIndex(page), index);
    }

    // The default size is 2000, so 4001 items fill pages 0 and 1 and leave one item on page 2. A
    // page that ends exactly at the last item, as in "exact pages", announces no next one, and a
    // page past the end finishes empty, not with an error token.
    void paging_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("pageSize"); // -1: no suggestion
        QTest::addColumn<qint64>("page");
        QTest::addColumn<qint64>("items");
        QTest::addColumn<qint64>("next"); // -1: last page
        QTest::newRow("4001, first page") << 4001 << -1 << 0LL << 2000LL << 1LL;
        QTest::newRow("4001, second page") << 4001 << -1 << 1LL << 2000LL << 2LL;
        QTest::newRow("4001, last page") << 4001 << -1 << 2LL << 1LL << -1LL;
        QTest::newRow("beyond the last page") << 4001 << -1 << 3LL << 0LL << -1LL;
        QTest::newRow("empty folder") << 0 << -1 << 0LL << 0LL << -1LL;
        QTest::newRow("suggested size") << 5 << 2 << 2LL << 1LL << -1LL;
        QTest::newRow("exact pages") << 4 << 2 << 1LL << 2LL << -1LL;
        QTest::newRow("size 0 takes the default") << 5 << 0 << 0LL << 5LL << -1LL;
    }

    void paging()
    {
        QFETCH(int, count);
        QFETCH(int, pageSize);
        QFETCH(qint64, page);
        QFETCH(qint64, items);
        QFETCH(qint64, next);
        ExtensionState::Items listing;
        for (int i = 0; i < count; ++i)
            listing.append(fileItem(QStringLiteral("f%1").arg(i), QStringLiteral("S")));
        // The listing has to be in place before the enumeration, because the enumerator gets null
        // for its other two arguments and takes the children from ExtensionState.
        ExtensionState::instance().setChildren(QStringLiteral("S"), listing);
        FileProviderEnumerator enumerator(QStringLiteral("S"), nullptr, nullptr);
        auto observer = std::make_shared<PageObserver>(pageSize < 0 ? std::nullopt : std::optional<qint64>(pageSize));
        enumerator.enumerateItems(observer, page == 0 ? fp::initialPageSortedByDate() : FileProviderEnumerator::pageToken(page));
        QCOMPARE(observer->count, items);
        QCOMPARE(observer->finishes, 1);
        // A failed QCOMPARE leaves the slot, so the dereference below is reached only when a next
        // page exists.
        QCOMPARE(observer->nextPage.has_value(), next >= 0);
        if (next >= 0)
            QCOMPARE(FileProviderEnumerator::pageIndex(*observer->nextPage), next);
    }

    // Items are matched by identifier, not by object: the two "c" items are separate objects and
    // still count as the same. The result keeps the old listing's order, and the new "d" plays no
    // part.
    void deletedIdentifiers()
    {
        const ExtensionState::Items old{fileItem("a", "S"), fileItem("b", "S"), fileItem("c", "S")};
        const ExtensionState::Items fresh{fileItem("c", "S"), fileItem("d", "S")};
        QCOMPARE(FileProviderEnumerator::deletedIdentifiers(old, fresh), (QList<QString>{"S\\a", "S\\b"}));
    }

    // A non-empty allowed list decides alone, and the blocked list is consulted only without one.
    // Extensions include their dot and are compared with case; a name without one counts as ".",
    // so "README" passes only if "." is listed.
    void fileTypes_data()
    {
        QTest::addColumn<QStringList>("allowed");
        QTest::addColumn<QStringList>("blocked");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isAllowed");
        QTest::newRow("no lists") << QStringList() << QStringList() << "a.exe" << true;
        QTest::newRow("allowed") << QStringList{".txt"} << QStringList() << "a.txt" << true;
        QTest::newRow("case matters") << QStringList{".txt"} << QStringList() << "a.TXT" << false;
        QTest::newRow("no extension is .") << QStringList{".txt"} << QStringList() << "README" << false;
        QTest::newRow("no extension allowed") << QStringList{"."} << QStringList() << "README" << true;
        QTest::newRow("blocked") << QStringList() << QStringList{".exe"} << "a.exe" << false;
        QTest::newRow("not blocked") << QStringList() << QStringList{".exe"} << "a.txt" << true;
        QTest::newRow("allowed list decides alone") << QStringList{".exe"} << QStringList{".exe"} << "a.exe" << true;
        QTest::newRow("last extension counts") << QStringList{".gz"} << QStringList() << "a.tar.gz" << true;
    }

    void fileTypes()
    {
        QFETCH(QStringList, allowed);
        QFETCH(QStringList, blocked);
        QFETCH(QString, name);
        QFETCH(bool, isAllowed);
        Session::setAllowedFileTypes(allowed);
        Session::setBlockedFileTypes(blocked);
        QCOMPARE(FileProviderExtension::isAllowedByFileTypes(name), isAllowed);
    }

    // The missing mapper flag means opposite things at the two levels: a top-level share without
    // it is hidden, a stacked one is shown. A share with downloads disabled turns into a
    // placeholder file ending in ".bkh", with "%20" decoded in its name.
    void rootShares_data()
    {
        QTest::addColumn<QByteArray>("shares");
        QTest::addColumn<QStringList>("allowed");
        QTest::addColumn<QStringList>("names");  // "/" marks a folder
        QTest::addColumn<QStringList>("cached"); // identifiers in the item cache
        QTest::newRow("mapper flag absent hides a share") << QByteArray(R"([{"SharePath":"A"}])") << QStringList()
                                                          << QStringList() << QStringList();
        QTest::newRow("shown share") << QByteArray(R"([{"SharePath":"A","MapperClientEnabled":true}])") << QStringList()
                                     << QStringList{"A/"} << QStringList{"A"};
        QTest::newRow("restricted with blanks")
            << QByteArray(R"([{"SharePath":"My%20Files","MapperClientEnabled":true,"DownloadEnabled":false}])")
            << QStringList() << QStringList{"My Files [restricted].bkh"} << QStringList{"My Files [restricted].bkh"};
        // The parent "A" is not listed itself; its stacked shares take its place, and "C" drops
        // out because its flag is explicitly false.
        QTest::newRow("stacked shares, flags absent shown")
            << QByteArray(R"([{"SharePath":"A","StackedShares":[{"ShareName":"B"},{"ShareName":"C","MapperClientEnabled":false}]}])")
            << QStringList() << QStringList{"B/"} << QStringList{"B"};
        // The placeholder's extension ".bkh" is not in the allowed list, which keeps it out of the
        // cache but not out of the listing.
        QTest::newRow("placeholder listed but not cached when its type is not allowed")
            << QByteArray(R"([{"SharePath":"S","MapperClientEnabled":true,"DownloadEnabled":false}])")
            << QStringList{".txt"} << QStringList{"S [restricted].bkh"} << QStringList();
    }

    void rootShares()
    {
        QFETCH(QByteArray, shares);
        QFETCH(QStringList, allowed);
        QFETCH(QStringList, names);
        QFETCH(QStringList, cached);
        // init() does not empty this cache, and entries from an earlier row would show up in the
        // comparison of cached identifiers.
        for (const QString& key : sharedCache().keys())
            sharedCache().removeObject(key);
        const auto decoded = BKHShare::decodeList(shares);
        QVERIFY(decoded);
        platform::SettingsStore store = platform::SettingsStore::appGroup();
        QVERIFY(store.set(SharedKey::bkhShares, BKHShare::encodeList(*decoded)));
        QVERIFY(store.set(SharedKey::allowedFileTypes, allowed));
        // A stored 0 has to arrive in Session as no limit at all, while the server's 2048 must
        // arrive unchanged; both are checked after the load.
        QVERIFY(store.set(SharedKey::mapDriveSizeLimit, 0.0));
        QVERIFY(store.set(SharedKey::serverFileSizeLimit, 2048.0));

        FileProviderExtension extension({QStringLiteral("d"), QStringLiteral("d")}, nullptr);
        const auto items = extension.loadItemsRoot();
        QStringList shown;
        for (const auto& item : items)
            shown.append(item->filename() + (item->isFolder() ? QStringLiteral("/") : QString()));
        QCOMPARE(shown, names);
        QStringList inCache = sharedCache().keys();
        // Only the cache keys are sorted, as their order is not part of the rule; the listed names
        // must come in the expected order.
        inCache.sort();
        QCOMPARE(inCache, cached);
        QVERIFY(!Session::mapDriveSizeLimit());
        QCOMPARE(Session::serverFileSizeLimit().value_or(0), 2048.0);
        for (const auto& item : items)
            QCOMPARE(item->documentSize().value_or(1), quint64(0));
    }

    // Loading the root twice from the same shares must give different versions.
    void rootItemsChangeVersion()
    {
        platform::SettingsStore::appGroup().set(SharedKey::bkhShares,
                                                QByteArray(R"([{"SharePath":"A","MapperClientEnabled":true}])"));
        FileProviderExtension extension({QStringLiteral("d"), QStringLiteral("d")}, nullptr);
        const auto first = extension.loadItemsRoot();
        // Version texts go down to a millisecond, so without a pause both loads could fall into
        // the same one and give equal versions.
        QTest::qWait(5);
        const auto second = extension.loadItemsRoot();
        QCOMPARE(first.size(), 1);
        QVERIFY(!(first[0]->itemVersion() == second[0]->itemVersion()));
    }

private:
    // A member rather than a local, so that the folder lasts for all slots and is removed with the
    // test object.
    QTemporaryDir m_config;
};

QTEST_GUILESS_MAIN(tst_FileProviderRules)
#include "tst_FileProviderRules.moc"
