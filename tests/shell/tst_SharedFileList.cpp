// The file manager favourite in the GTK bookmarks file.
#include "shell/SharedFileList.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Checks how SharedFileList adds, removes and encodes an entry in the GTK bookmarks file, where
// each line holds an address and an optional label. The tests work on a real file below a
// temporary XDG_CONFIG_HOME, which must be set before the file's path is asked for. The helpers
// here write the starting lines and read back the result; reading skips empty lines and gives an
// empty list when the file cannot be opened.
QStringList bookmarks()
{
    QFile file(SharedFileList::bookmarksFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// Replaces the whole file. An empty list still writes one line break, which bookmarks() skips. A
// failed QVERIFY leaves only this helper, not the calling test.
void writeBookmarks(const QStringList& lines)
{
    QFile file(SharedFileList::bookmarksFilePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write((lines.join(u'\n') + u'\n').toUtf8());
}

} // namespace

class tst_SharedFileList : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void replaceKeepsOthers_data();
    void replaceKeepsOthers();
    void lineEncodesThePath_data();
    void lineEncodesThePath();
    void missingFileIsMade();

private:
    QTemporaryDir m_config;
};

void tst_SharedFileList::initTestCase()
{
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    // Opening a file for writing doesn't create its folder, so writeBookmarks needs this one to
    // exist.
    QVERIFY(QDir().mkpath(m_config.filePath("gtk-3.0")));
}

void tst_SharedFileList::replaceKeepsOthers_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<int>("rounds"); // remove-then-add rounds
    QTest::addColumn<QStringList>("after");

    const QString ours = QStringLiteral("file:///home/u/CloudStorage/Brackenhold-BrackenholdFileProvider Brackenhold");
    QTest::newRow("added to an empty list") << QStringList() << 1 << QStringList{ours};
    // The second round's removal must find the entry added by the first, or two would remain.
    QTest::newRow("twice leaves one") << QStringList() << 2 << QStringList{ours};
    QTest::newRow("an old entry is replaced")
        << QStringList{"file:///home/u/Documents", "file:///opt/Brackenhold.app Brackenhold", "sftp://host/x Remote"} << 1
        << QStringList{"file:///home/u/Documents", "sftp://host/x Remote", ours};
    // Labels are compared with case, so these two belong to the user and stay.
    QTest::newRow("a label differing in case stays")
        << QStringList{"file:///srv/b brackenhold", "file:///srv/c BRACKENHOLD"} << 1
        << QStringList{"file:///srv/b brackenhold", "file:///srv/c BRACKENHOLD", ours};
    // Without a label the last folder of the address counts as the name, so "/media/Brackenhold"
    // goes and "/media/Other" stays.
    QTest::newRow("an entry without label is named by its folder")
        << QStringList{"file:///media/Brackenhold", "file:///media/Other"} << 1
        << QStringList{"file:///media/Other", ours};
}

void tst_SharedFileList::replaceKeepsOthers()
{
    QFETCH(QStringList, before);
    QFETCH(int, rounds);
    QFETCH(QStringList, after);
    writeBookmarks(before);
    for (int i = 0; i < rounds; ++i) {
        SharedFileList::removeFavoriteItems(QStringLiteral("Brackenhold"));
        SharedFileList::appendFavoriteItemWithURL(QStringLiteral("Brackenhold"),
                                                  QStringLiteral("/home/u/CloudStorage/Brackenhold-BrackenholdFileProvider"));
    }
    QCOMPARE(bookmarks(), after);

    SharedFileList::removeFavoriteItems(QStringLiteral("Brackenhold"));
    // Each row ends with our entry, so dropping the last line gives the list expected after a
    // removal.
    after.removeLast();
    QCOMPARE(bookmarks(), after);
}

void tst_SharedFileList::lineEncodesThePath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("line");
    QTest::newRow("plain") << "/home/u/Drive" << "file:///home/u/Drive Brackenhold";
    // A space separates the address from the label, so one inside the path must be encoded.
    QTest::newRow("space") << "/home/u/My Drive" << "file:///home/u/My%20Drive Brackenhold";
    QTest::newRow("hash") << "/home/u/a#b" << "file:///home/u/a%23b Brackenhold";
    // Encoded byte by byte from UTF-8, where "ü" is the two bytes C3 BC.
    QTest::newRow("non-ASCII") << "/home/jürgen/D" << "file:///home/j%C3%BCrgen/D Brackenhold";
}

void tst_SharedFileList::lineEncodesThePath()
{
    QFETCH(QString, path);
    QFETCH(QString, line);
    QCOMPARE(SharedFileList::bookmarkLine(QStringLiteral("Brackenhold"), path), line);
}

void tst_SharedFileList::missingFileIsMade()
{
    QFile::remove(SharedFileList::bookmarksFilePath());
    SharedFileList::removeFavoriteItems(QStringLiteral("Brackenhold"));
    // Removing from a missing file must not create one; only the addition below does.
    QVERIFY(!QFile::exists(SharedFileList::bookmarksFilePath()));
    SharedFileList::appendFavoriteItemWithURL(QStringLiteral("Brackenhold"), QStringLiteral("/a b"));
    QCOMPARE(bookmarks(), QStringList{"file:///a%20b Brackenhold"});
    QVERIFY(finderFavouritesEnabled());
}

QTEST_GUILESS_MAIN(tst_SharedFileList)
#include "tst_SharedFileList.moc"
