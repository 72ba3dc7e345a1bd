#include "platform/core/SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <limits>
#include <sys/stat.h>

using platform::SettingsStore;

Q_DECLARE_METATYPE(SettingsStore::Value)

namespace {

// The kinds whose typed reader returns a value for key.
QString kindOf(const SettingsStore& store, const QString& key)
{
    QStringList kinds;
    if (store.text(key))
        kinds << "text";
    if (store.integer(key))
        kinds << "integer";
    if (store.number(key))
        kinds << "double";
    if (store.boolean(key))
        kinds << "boolean";
    if (store.textList(key))
        kinds << "textList";
    if (store.data(key))
        kinds << "data";
    return kinds.join(u',');
}

mode_t modeOf(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 0777;
}

} // namespace

class tst_SettingsStore : public QObject {
    Q_OBJECT

private slots:
    void init();
    void kindsStayDistinct_data();
    void kindsStayDistinct();
    void storedFileIsPrivateAndUnderConfigHome();
    void readsAreFresh();
    void removeKeepsOtherKeys();
    void handWrittenEntriesOfTheWrongShapeReadAsAbsent();
    void damagedFileReadsEmptyAndCanBeRewritten();
    void storeThatCannotOpen_data();
    void storeThatCannotOpen();
    void nonFiniteDoubleIsRefused();
    void concurrentWritersLoseNoKey();

private:
    std::unique_ptr<QTemporaryDir> m_config;
};

void tst_SettingsStore::init()
{
    m_config = std::make_unique<QTemporaryDir>();
    QVERIFY(m_config->isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config->path()));
}

void tst_SettingsStore::kindsStayDistinct_data()
{
    QTest::addColumn<SettingsStore::Value>("value");
    QTest::addColumn<QString>("kind");

    QTest::newRow("text") << SettingsStore::Value(QStringLiteral("täxt ✓")) << "text";
    QTest::newRow("empty text") << SettingsStore::Value(QString()) << "text";
    QTest::newRow("numeric text") << SettingsStore::Value(QStringLiteral("2")) << "text";
    QTest::newRow("true as text") << SettingsStore::Value(QStringLiteral("true")) << "text";
    QTest::newRow("integer") << SettingsStore::Value(qint64(2)) << "integer";
    QTest::newRow("largest integer")
        << SettingsStore::Value(std::numeric_limits<qint64>::max()) << "integer";
    QTest::newRow("smallest integer")
        << SettingsStore::Value(std::numeric_limits<qint64>::min()) << "integer";
    QTest::newRow("whole double") << SettingsStore::Value(2.0) << "double";
    QTest::newRow("fraction") << SettingsStore::Value(0.1) << "double";
    QTest::newRow("false") << SettingsStore::Value(false) << "boolean";
    QTest::newRow("true") << SettingsStore::Value(true) << "boolean";
    QTest::newRow("list") << SettingsStore::Value(QStringList{"a", "", "ü"}) << "textList";
    QTest::newRow("empty list") << SettingsStore::Value(QStringList()) << "textList";
    QTest::newRow("data") << SettingsStore::Value(QByteArray("\x00\xff\x7f", 3)) << "data";
    QTest::newRow("empty data") << SettingsStore::Value(QByteArray()) << "data";
}

void tst_SettingsStore::kindsStayDistinct()
{
    QFETCH(SettingsStore::Value, value);
    QFETCH(QString, kind);

    SettingsStore writer(QStringLiteral("suite"));
    QVERIFY(writer.set(QStringLiteral("key"), value));

    // A second store reads what reached the file, not what the first one holds.
    const SettingsStore reader(QStringLiteral("suite"));
    const auto stored = reader.value(QStringLiteral("key"));
    QVERIFY(stored.has_value());
    QCOMPARE(stored->index(), value.index());
    QVERIFY(*stored == value);
    QCOMPARE(kindOf(reader, QStringLiteral("key")), kind);
}

void tst_SettingsStore::storedFileIsPrivateAndUnderConfigHome()
{
    SettingsStore store = SettingsStore::appGroup();
    QVERIFY(store.set(QStringLiteral("token"), QStringLiteral("secret")));
    const QString folder = m_config->path() + QStringLiteral("/brackenhold");
    QCOMPARE(store.filePath(), folder + QStringLiteral("/QK4TZ7RP2N.Brackenhold.json"));
    QCOMPARE(modeOf(store.filePath()), mode_t(0600));
    QCOMPARE(modeOf(folder), mode_t(0700));

    // Replacing the file keeps it private.
    QVERIFY(store.set(QStringLiteral("token"), QStringLiteral("other")));
    QCOMPARE(modeOf(store.filePath()), mode_t(0600));

    QVERIFY(SettingsStore::standard().filePath() != store.filePath());
    QVERIFY(SettingsStore::standard().filePath().startsWith(folder + u'/'));
}

void tst_SettingsStore::readsAreFresh()
{
    const SettingsStore reader(QStringLiteral("suite"));
    QVERIFY(!reader.integer(QStringLiteral("count")));

    QProcess writer;
    writer.start(QStringLiteral(BKH_PLATFORM_TEST_HELPER),
                 {"write-settings", "suite", "count", "3"});
    QVERIFY(writer.waitForFinished(60000));
    QCOMPARE(writer.exitCode(), 0);
    // Keys count0..count2 written by another process are seen by the same object.
    QCOMPARE(reader.integer(QStringLiteral("count2")), std::optional<qint64>(2));

    SettingsStore(QStringLiteral("suite")).set(QStringLiteral("count2"), QStringLiteral("x"));
    QCOMPARE(reader.text(QStringLiteral("count2")), std::optional<QString>("x"));
    QVERIFY(!reader.integer(QStringLiteral("count2")));
}

void tst_SettingsStore::removeKeepsOtherKeys()
{
    SettingsStore store(QStringLiteral("suite"));
    QVERIFY(store.set({{"a", qint64(1)}, {"b", true}, {"c", QStringLiteral("c")}, {"d", 1.5}}));
    QVERIFY(store.remove(QStringLiteral("a")));
    QVERIFY(store.remove(QStringLiteral("never-there")));
    QVERIFY(store.remove(QStringList{"b", "c", "missing"}));
    const SettingsStore::Values left = store.values();
    QCOMPARE(left.keys(), QStringList{"d"});
    QCOMPARE(store.number(QStringLiteral("d")), std::optional<double>(1.5));
}

void tst_SettingsStore::handWrittenEntriesOfTheWrongShapeReadAsAbsent()
{
    SettingsStore store(QStringLiteral("suite"));
    QVERIFY(store.set(QStringLiteral("good"), qint64(7)));
    QFile file(store.filePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(R"({
        "good": {"kind": "integer", "value": "7"},
        "integerAsNumber": {"kind": "integer", "value": 2.0},
        "integerWithFraction": {"kind": "integer", "value": "2.5"},
        "flagAsText": {"kind": "boolean", "value": "true"},
        "listWithNumber": {"kind": "textList", "value": ["a", 1]},
        "badBase64": {"kind": "data", "value": "***"},
        "unknownKind": {"kind": "date", "value": "2024"},
        "bare": 5
    })");
    file.close();

    QCOMPARE(store.values().keys(), QStringList{"good"});
    QVERIFY(!store.integer(QStringLiteral("integerAsNumber")));
    QVERIFY(!store.number(QStringLiteral("integerAsNumber")));
    QVERIFY(!store.boolean(QStringLiteral("flagAsText")));
}

void tst_SettingsStore::damagedFileReadsEmptyAndCanBeRewritten()
{
    SettingsStore store(QStringLiteral("suite"));
    QVERIFY(store.set(QStringLiteral("a"), qint64(1)));
    QFile file(store.filePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("{\"a\": {\"kind\": ");
    file.close();

    QVERIFY(store.isOpen());
    QVERIFY(store.values().isEmpty());
    QVERIFY(store.set(QStringLiteral("b"), true));
    QCOMPARE(store.boolean(QStringLiteral("b")), std::optional<bool>(true));
    // What was there is kept beside the new file, byte for byte, not overwritten.
    const QFileInfo settings(store.filePath());
    const QStringList kept = settings.dir().entryList({settings.fileName() + QStringLiteral(".damaged-*")}, QDir::Files);
    QCOMPARE(kept.size(), 1);
    QFile keptFile(settings.dir().filePath(kept.first()));
    QVERIFY(keptFile.open(QIODevice::ReadOnly));
    QCOMPARE(keptFile.readAll(), QByteArray("{\"a\": {\"kind\": "));
}

void tst_SettingsStore::storeThatCannotOpen_data()
{
    QTest::addColumn<QString>("suite");
    QTest::addColumn<bool>("configIsAFile");

    QTest::newRow("empty name") << QString() << false;
    QTest::newRow("name with slash") << QStringLiteral("../escape") << false;
    QTest::newRow("dot dot") << QStringLiteral("..") << false;
    QTest::newRow("config home is a file") << QStringLiteral("suite") << true;
}

void tst_SettingsStore::storeThatCannotOpen()
{
    QFETCH(QString, suite);
    QFETCH(bool, configIsAFile);

    if (configIsAFile) {
        const QString path = m_config->path() + QStringLiteral("/not-a-folder");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(path));
    }
    SettingsStore store(suite);
    QVERIFY(!store.isOpen());
    QVERIFY(!store.set(QStringLiteral("key"), qint64(1)));
    QVERIFY(!store.remove(QStringLiteral("key")));
    QVERIFY(!store.value(QStringLiteral("key")));
    QVERIFY(store.values().isEmpty());
    QCOMPARE(QDir(m_config->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries
                                              | QDir::Hidden),
             configIsAFile ? QStringList{"not-a-folder"} : QStringList());
}

void tst_SettingsStore::nonFiniteDoubleIsRefused()
{
    SettingsStore store(QStringLiteral("suite"));
    QVERIFY(!store.set(QStringLiteral("nan"), std::numeric_limits<double>::quiet_NaN()));
    QVERIFY(!store.set({{"ok", qint64(1)}, {"inf", std::numeric_limits<double>::infinity()}}));
    QVERIFY(store.values().isEmpty());
}

void tst_SettingsStore::concurrentWritersLoseNoKey()
{
    constexpr int writers = 4;
    constexpr int keysEach = 150;
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int w = 0; w < writers; ++w) {
        auto process = std::make_unique<QProcess>();
        process->start(QStringLiteral(BKH_PLATFORM_TEST_HELPER),
                       {"write-settings", "shared", QStringLiteral("w%1-").arg(w),
                        QString::number(keysEach)});
        QVERIFY(process->waitForStarted());
        processes.push_back(std::move(process));
    }

    // Keys are only added, so a reader never sees fewer than before: a half-written or
    // lost file would show up as a drop.
    const SettingsStore reader(QStringLiteral("shared"));
    qsizetype seen = 0;
    for (auto& process : processes) {
        while (!process->waitForFinished(10)) {
            const qsizetype now = reader.values().size();
            QVERIFY2(now >= seen, qPrintable(QStringLiteral("%1 keys after %2").arg(now).arg(seen)));
            seen = now;
        }
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
    }

    const SettingsStore::Values values = reader.values();
    QCOMPARE(values.size(), writers * keysEach);
    for (int w = 0; w < writers; ++w) {
        for (int i = 0; i < keysEach; ++i)
            QCOMPARE(reader.integer(QStringLiteral("w%1-%2").arg(w).arg(i)), std::optional<qint64>(i));
    }
}

QTEST_GUILESS_MAIN(tst_SettingsStore)
#include "tst_SettingsStore.moc"
