// When the drive's kept state is written: once a run of changes pauses, and now and then during a long one.
#include "platform/fileprovider/ItemPaths.h"
#include "platform/fileprovider/KeptState.h"
#include "platform/fileprovider/TemplateItem.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

class tst_KeptState : public QObject {
    Q_OBJECT

private slots:
    void writtenOnceChangesPause_data()
    {
        QTest::addColumn<int>("longestMs");
        QTest::addColumn<int>("writesDuring");   // -1: at least one
        QTest::newRow("a run shorter than the longest delay") << 60000 << 0;
        QTest::newRow("a run longer than the longest delay") << 1500 << -1;
    }

    void writtenOnceChangesPause()
    {
        QFETCH(int, longestMs);
        QFETCH(int, writesDuring);
        QTemporaryDir dir;
        fp::KeptState kept(dir.filePath(QStringLiteral("kept-listings")), 1000ms, std::chrono::milliseconds(longestMs));
        std::atomic<int> writes{0};
        std::atomic<int> changes{0};
        std::atomic<int> written{0};   // the changes the last write held
        kept.start([&] {
            ++writes;
            written = changes.load();
            return fp::KeptState::State{};
        });
        // A program's calls, far closer together than the pause the writer waits for.
        const auto end = std::chrono::steady_clock::now() + 4s;
        while (std::chrono::steady_clock::now() < end) {
            ++changes;
            kept.changed();
            std::this_thread::sleep_for(50ms);
        }
        const int during = writes.load();
        if (writesDuring < 0)
            QVERIFY2(during >= 1, "nothing written during a long run of changes");
        else
            QCOMPARE(during, writesDuring);
        // The last change is kept once the run ends.
        QTRY_COMPARE_WITH_TIMEOUT(written.load(), changes.load(), 5000);
        QVERIFY(QFile::exists(kept.path()));
        kept.stop();
    }

    // A change the server took, made on the state kept before it: the state then is the server's after
    // it, and made again it changes nothing.
    void landedChangeMadeOnAState_data()
    {
        QTest::addColumn<QString>("change");   // "mv FROM TO", "rm PATH", "mkdir PATH", "date PATH"
        QTest::addColumn<QStringList>("after");   // each folder's names, then "cached:" the cached files
        QTest::newRow("rename a file") << "mv Docs\\e.txt Docs\\f.txt"
                                       << QStringList{"Docs: Old f.txt", "Docs\\Old: o.txt", "cached: Docs\\Old\\o.txt Docs\\f.txt"};
        QTest::newRow("move a file into a folder")
            << "mv Docs\\e.txt Docs\\Old\\e.txt" << QStringList{"Docs: Old", "Docs\\Old: e.txt o.txt", "cached: Docs\\Old\\e.txt Docs\\Old\\o.txt"};
        QTest::newRow("rename a folder") << "mv Docs\\Old Docs\\New"
                                         << QStringList{"Docs: New e.txt", "Docs\\New: o.txt", "cached: Docs\\New\\o.txt Docs\\e.txt"};
        QTest::newRow("rename over a file") << "mv Docs\\Old\\o.txt Docs\\e.txt"
                                            << QStringList{"Docs: Old e.txt", "Docs\\Old:", "cached: Docs\\e.txt"};
        QTest::newRow("remove a file") << "rm Docs\\e.txt" << QStringList{"Docs: Old", "Docs\\Old: o.txt", "cached: Docs\\Old\\o.txt"};
        QTest::newRow("remove a folder") << "rm Docs\\Old" << QStringList{"Docs: e.txt", "cached: Docs\\e.txt"};
        QTest::newRow("make a folder") << "mkdir Docs\\New"
                                       << QStringList{"Docs: New Old e.txt", "Docs\\New:", "Docs\\Old: o.txt",
                                                      "cached: Docs\\Old\\o.txt Docs\\e.txt"};
    }

    void landedChangeMadeOnAState()
    {
        QFETCH(QString, change);
        QFETCH(QStringList, after);
        fp::KeptState::State state;
        state.listings = {{QStringLiteral("Docs"), {item("Docs\\e.txt"), item("Docs\\Old", true)}},
                          {QStringLiteral("Docs\\Old"), {item("Docs\\Old\\o.txt")}}};
        state.contents = {{QStringLiteral("Docs\\e.txt"), "v1", 1, 8, 0}, {QStringLiteral("Docs\\Old\\o.txt"), "v1", 2, 3, 0}};
        const QStringList words = change.split(QLatin1Char(' '));
        for (int time = 0; time < 2; ++time) {
            if (words[0] == QStringLiteral("mv"))
                fp::KeptState::moved(&state, words[1], words[2]);
            else if (words[0] == QStringLiteral("rm"))
                fp::KeptState::removed(&state, words[1]);
            else
                fp::KeptState::madeFolder(&state, words[1], QDateTime::currentDateTimeUtc());
            QCOMPARE(summary(state), after);
        }
    }

    // A state kept by a host before the changes it holds were named is read, holding none.
    void keptByAnEarlierVersionRead()
    {
        fp::KeptState::State state;
        state.owner = {QStringLiteral("https://files.example.com"), QStringLiteral("ann")};
        state.listings = {{QStringLiteral("Docs"), {item("Docs\\e.txt")}}};
        state.landed = {7, 9};
        const auto read = fp::KeptState::decode(fp::KeptState::encode(state));
        QVERIFY(read);
        QCOMPARE(read->landed, (QList<quint64>{7, 9}));
        // The format before: 2, nothing after the cached files.
        QByteArray earlier = fp::KeptState::encode(state);
        earlier.chop(4 + 2 * 8);
        earlier[7] = 2;
        const auto old = fp::KeptState::decode(earlier);
        QVERIFY(old);
        QCOMPARE(summary(*old), (QStringList{"Docs: e.txt", "cached:"}));
        QVERIFY(old->landed.isEmpty());
    }

private:
    static fp::ItemPtr item(const QString& path, bool folder = false)
    {
        auto made = std::make_shared<fp::TemplateItem>();
        made->identifier = path;
        made->parent = fp::parentOf(path);
        made->name = fp::nameOf(path);
        if (folder)
            made->type = fp::contentTypeFolder;
        return made;
    }

    /// Each folder's names, sorted, then the cached files; "?" where an entry is not named by its place.
    static QStringList summary(const fp::KeptState::State& state)
    {
        QStringList folders;
        for (const auto& [folder, items] : state.listings) {
            QStringList names;
            for (const fp::ItemPtr& entry : items)
                names.append(entry->itemIdentifier() == fp::childIdentifier(folder, entry->filename())
                                     && entry->parentItemIdentifier() == folder
                                 ? entry->filename()
                                 : QStringLiteral("?"));
            names.sort();
            folders.append((folder + QLatin1Char(':') + QLatin1Char(' ') + names.join(QLatin1Char(' '))).trimmed());
        }
        folders.sort();
        QStringList cached;
        for (const auto& file : state.contents)
            cached.append(file.identifier);
        cached.sort();
        folders.append((QStringLiteral("cached: ") + cached.join(QLatin1Char(' '))).trimmed());
        return folders;
    }
};

QTEST_GUILESS_MAIN(tst_KeptState)
#include "tst_KeptState.moc"
