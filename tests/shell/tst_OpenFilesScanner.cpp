// Which copies an editor holds open, read from /proc of a real process and from lock files.
#include "ShellTestSupport.h"

#include "shell/OpenFilesScanner.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Creates missing parent folders and an empty file, which is enough as these tests compare paths
// and not contents. An existing file is truncated.
void touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

EditorRow testEditorRow(int lockFiles)
{
    return {"test.editor", {standInEditorName()}, {"odt", "docx"}, lockFiles};
}

// Initialised before main(), so standInEditorName() runs here without an application object.
const EditorRow testEditor = testEditorRow(EditorRow::dotLockFiles);

} // namespace

class tst_OpenFilesScanner : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void serverPaths_data();
    void serverPaths();
    void openFilesOfARunningEditor();
    void lockFilesCountWhileTheEditorRuns();
    void failedScanIsNotNothingOpen();
    void editorTable();

private:
    std::unique_ptr<QTemporaryDir> m_edit;
    std::unique_ptr<QTemporaryDir> m_mount;
    std::unique_ptr<OpenFilesScanner> m_scanner;
};

// New folders for each test, so no copy or lock file carries over. The scanner is rebuilt because
// it is given the folders' paths on construction.
void tst_OpenFilesScanner::init()
{
    m_edit = std::make_unique<QTemporaryDir>();
    m_mount = std::make_unique<QTemporaryDir>();
    m_scanner = std::make_unique<OpenFilesScanner>(QStringLiteral("/proc"), m_edit->path(), m_mount->path());
}

void tst_OpenFilesScanner::serverPaths_data()
{
    QTest::addColumn<QString>("relative"); // "E/" below the edit root, "M/" below the mount
    QTest::addColumn<QString>("expected"); // empty: none
    // The cycle folder bkh_1702380000.25 is dropped, and the rest becomes the server path with
    // backslashes.
    QTest::newRow("local-edit copy") << "E/bkh_1702380000.25/Projects/Plan.docx" << "Projects\\Plan.docx";
    QTest::newRow("drive file") << "M/Projects/Plan.docx" << "Projects\\Plan.docx";
    QTest::newRow("deep drive file") << "M/Share/a b/c#d.odt" << "Share\\a b\\c#d.odt";
    QTest::newRow("the cycle folder itself") << "E/bkh_1702380000.25" << "";
    // Below the edit root only bkh_ folders hold copies, so this path has no server path.
    QTest::newRow("beside the cycle folders") << "E/other/Plan.docx" << "";
    QTest::newRow("the mount itself") << "M" << "";
}

void tst_OpenFilesScanner::serverPaths()
{
    QFETCH(QString, relative);
    QFETCH(QString, expected);
    // Links in /proc name resolved paths. Should the temporary folder be reached through a
    // symbolic link, m_edit->path() would differ from what a scan sees.
    const QString root = relative.startsWith(u'E') ? QFileInfo(m_edit->path()).canonicalFilePath()
                                                   : QFileInfo(m_mount->path()).canonicalFilePath();
    // Drops the letter that chose the root: "E/other/Plan.docx" becomes "/other/Plan.docx" below
    // it, and "M" leaves the root itself.
    const QString path = root + relative.mid(1);
    const std::optional<QString> server = m_scanner->serverPath(path);
    // No value is compared as an empty string, which is how the table writes "none".
    QCOMPARE(server.value_or(QString()), expected);
}

void tst_OpenFilesScanner::openFilesOfARunningEditor()
{
    const QString copy = m_edit->filePath("bkh_1702380000.5/Share/Docs/Plan.odt");
    const QString drive = m_mount->filePath("Projects/Report.docx");
    // Of the six files only `copy` and `drive` count. This one has the ~$ prefix of an owner file,
    // LOUD.DOCX fails because extensions are matched by case, elsewhere.odt lies outside a cycle
    // folder, and txt is not among the row's extensions.
    const QString owner = m_edit->filePath("bkh_1702380000.5/Share/Docs/~$Plan.odt");
    const QString upper = m_mount->filePath("Projects/LOUD.DOCX");
    const QString outside = m_edit->filePath("elsewhere.odt");
    const QString otherType = m_mount->filePath("Projects/notes.txt");
    for (const QString& path : {copy, drive, owner, upper, outside, otherType})
        touch(path);

    // The files exist but no editor runs: an empty list, which is a valid answer and not a failed
    // scan.
    QCOMPARE(m_scanner->openEditCopies(testEditor), std::optional<QStringList>(QStringList()));
    auto editor = startStandInEditor({copy, owner, upper, outside, otherType, drive});
    QVERIFY(editor);
    QCOMPARE(m_scanner->openEditCopies(testEditor),
             std::optional<QStringList>(QStringList{"Share\\Docs\\Plan.odt", "Projects\\Report.docx"}));
    editor->kill();
    // Waits until the process has been reaped, as its /proc entry would otherwise still be there
    // for the next scan.
    editor->waitForFinished();
    QCOMPARE(m_scanner->openEditCopies(testEditor), std::optional<QStringList>(QStringList()));
}

void tst_OpenFilesScanner::lockFilesCountWhileTheEditorRuns()
{
    const QString copy = m_edit->filePath("bkh_17.5/Share/Notes.odt");
    touch(copy);
    touch(m_edit->filePath("bkh_17.5/Share/.~lock.Notes.odt#"));
    // A lock file without its document counts for nothing.
    touch(m_edit->filePath("bkh_17.5/Share/.~lock.Gone.odt#"));
    // A lock file alone proves nothing, since an editor that crashed leaves it behind.
    QCOMPARE(m_scanner->openEditCopies(testEditor), std::optional<QStringList>(QStringList()));
    // Started without files, so Notes.odt can be reported only because of its lock file.
    auto editor = startStandInEditor({});
    QVERIFY(editor);
    QCOMPARE(m_scanner->openEditCopies(testEditor), std::optional<QStringList>(QStringList{"Share\\Notes.odt"}));

    const EditorRow ownerStyle{"owner.editor", {standInEditorName()}, {"docx"}, EditorRow::ownerFiles};
    touch(m_edit->filePath("bkh_18.5/S/Report.docx"));
    // An owner file replaces the first two characters of the name with ~$: Report.docx gives
    // ~$port.docx. Notes.odt is not reported again, as this row takes docx only.
    touch(m_edit->filePath("bkh_18.5/S/~$port.docx"));
    QCOMPARE(m_scanner->openEditCopies(ownerStyle), std::optional<QStringList>(QStringList{"S\\Report.docx"}));
}

// No value means "unknown" and an empty list means "nothing open". A caller that confused them
// would treat copies still being edited as closed.
void tst_OpenFilesScanner::failedScanIsNotNothingOpen()
{
    OpenFilesScanner broken(QStringLiteral("/nonexistent-proc"), m_edit->path(), m_mount->path());
    QVERIFY(!broken.openEditCopies(testEditor).has_value());
}

void tst_OpenFilesScanner::editorTable()
{
    const QList<EditorRow> editors = defaultEditors();
    QVERIFY(editors.size() >= 6);
    QSet<QString> identifiers;
    for (const EditorRow& editor : editors) {
        QVERIFY(!editor.executables.isEmpty());
        QVERIFY(!editor.extensions.isEmpty());
        identifiers.insert(editor.bundleIdentifier);
    }
    // The set drops duplicates, so the sizes match only if every identifier is unique.
    QCOMPARE(identifiers.size(), editors.size());
    // Ties the test to the table's order as well: another first row, or an extension added to it,
    // needs a new number here.
    QCOMPARE(editors.first().extensions.size(), 15);
}

// No widgets are used, so a QCoreApplication will do and the test needs no display.
QTEST_GUILESS_MAIN(tst_OpenFilesScanner)
#include "tst_OpenFilesScanner.moc"
