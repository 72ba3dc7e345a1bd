// The name changes' queue on its own, nothing sent: what it queues where renames of folders above have
// moved the paths its changes name.
#include "platform/fileprovider/NamespaceQueue.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>

using fp::NamespaceQueue;

namespace {

/// A queue journaling into `folder`, opened and replayed (nothing there yet) as a fresh host's.
std::unique_ptr<NamespaceQueue> openQueue(const QString& folder)
{
    NamespaceQueue::Options options;
    options.journalFolder = folder;
    auto queue = std::make_unique<NamespaceQueue>(options);
    if (!queue->open())
        return nullptr;
    queue->replay({QStringLiteral("server"), QStringLiteral("user")});
    return queue;
}

} // namespace

class tst_NamespaceQueue : public QObject {
    Q_OBJECT

private slots:
    // A file's removal queued, then its folder renamed (D1 to D2), a folder made again under the old name,
    // and what tries of ours left at a name removed: one at the file's new path is the removal queued
    // already (a second would remove it twice in a row); one at its old path is another file's, in the
    // new folder, and goes too.
    void removalOfOursWherePathsMoved_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<int>("added");
        QTest::newRow("the removed file's new path") << QStringLiteral("Docs\\D2\\d.bin") << 0;
        QTest::newRow("its old path, in the folder made again") << QStringLiteral("Docs\\D1\\d.bin") << 1;
    }

    void removalOfOursWherePathsMoved()
    {
        QFETCH(QString, left);
        QFETCH(int, added);
        QTemporaryDir journal;
        QVERIFY(journal.isValid());
        const std::unique_ptr<NamespaceQueue> opened = openQueue(journal.path());
        QVERIFY(opened);
        NamespaceQueue& queue = *opened;
        QCOMPARE(queue.add(NamespaceQueue::Kind::removeFile, QStringLiteral("Docs\\D1\\d.bin"), "v1"), 0);
        NamespaceQueue::Change rename;
        rename.identifier = QStringLiteral("Docs\\D1");
        rename.target = QStringLiteral("Docs\\D2");
        rename.folder = true;
        QCOMPARE(queue.addRename(rename), 0);
        QCOMPARE(queue.add(NamespaceQueue::Kind::makeFolder, QStringLiteral("Docs\\D1"), {}), 0);
        QCOMPARE(queue.pending(), 3);
        QCOMPARE(queue.addRemovalOfOurs(left), 0);
        QCOMPARE(queue.check(), QString());
        QCOMPARE(queue.pending(), 3 + added);
        QVERIFY(queue.removalQueued(left));
    }

    // What the queue journals is what a start replays, whatever the names hold.
    void recordsReplayAsWritten_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << QStringLiteral("notes.txt");
        QTest::newRow("quotes and backslashes") << QStringLiteral("a \"b\" \\ c\\");
        QTest::newRow("control characters") << QStringLiteral("tab\there\nnew\x01\x1f\b\f\r");
        QTest::newRow("beyond ASCII") << QStringLiteral("Ünïcödé ✓ 𝄞 日本");
        QTest::newRow("slash and brace") << QStringLiteral("a/b}{,:\u007f");
    }

    void recordsReplayAsWritten()
    {
        QFETCH(QString, name);
        QTemporaryDir journal;
        QVERIFY(journal.isValid());
        NamespaceQueue::Options options;
        options.journalFolder = journal.path();
        const std::pair<QString, QString> owner{QStringLiteral("https://server.example/\"x\""), QStringLiteral("us\\er")};
        const QString folder = QStringLiteral("Docs\\") + name;
        const QDateTime modified = QDateTime::fromMSecsSinceEpoch(1765000000123, Qt::UTC);
        {
            NamespaceQueue queue(options);
            QVERIFY(queue.open());
            queue.replay(owner);
            QCOMPARE(queue.add(NamespaceQueue::Kind::makeFolder, folder, {}), 0);
            QCOMPARE(queue.add(NamespaceQueue::Kind::removeFile, folder + QStringLiteral("\\f ") + name, "v\"1\\"), 0);
            NamespaceQueue::Change rename;
            rename.identifier = folder + QStringLiteral("\\g");
            rename.target = folder + QStringLiteral("\\") + name + QStringLiteral(".2");
            rename.size = 12345;
            rename.modified = modified;
            QCOMPARE(queue.addRename(rename), 0);
            QCOMPARE(queue.addDate(folder + QStringLiteral("\\h"), "v2", modified), 0);
            QCOMPARE(queue.pending(), 4);
        }
        NamespaceQueue again(options);
        QVERIFY(again.open());
        const QList<NamespaceQueue::Change> replayed = again.replay(owner);
        QCOMPARE(replayed.size(), 4);
        QCOMPARE(again.pending(), 4);
        QCOMPARE(replayed[0].kind, NamespaceQueue::Kind::makeFolder);
        QCOMPARE(replayed[0].identifier, folder);
        QCOMPARE(replayed[1].kind, NamespaceQueue::Kind::removeFile);
        QCOMPARE(replayed[1].identifier, folder + QStringLiteral("\\f ") + name);
        QCOMPARE(replayed[1].version, QByteArray("v\"1\\"));
        QCOMPARE(replayed[2].kind, NamespaceQueue::Kind::rename);
        QCOMPARE(replayed[2].target, folder + QStringLiteral("\\") + name + QStringLiteral(".2"));
        QCOMPARE(replayed[2].folder, false);
        QCOMPARE(replayed[2].size, std::optional<quint64>(12345));
        QCOMPARE(replayed[2].modified, std::optional<QDateTime>(modified));
        QCOMPARE(replayed[3].kind, NamespaceQueue::Kind::setDate);
        QCOMPARE(replayed[3].version, QByteArray("v2"));
        QCOMPARE(replayed[3].modified, std::optional<QDateTime>(modified));
        for (const NamespaceQueue::Change& change : replayed) {
            QVERIFY(change.made.isValid());
            QVERIFY(qAbs(change.made.msecsTo(QDateTime::currentDateTimeUtc())) < 3600 * 1000);
        }
    }

    // A rename that answers "later" (a stopped upload's request still open at its file) while a program's
    // call waits for it is tried again at its own pace, not at every change of the queue; it lands once
    // it can, and the wait ends then.
    void renameAnsweringLaterWhileWaitedFor()
    {
        // Before the queue: its senders may still run while it stops.
        std::atomic<int> tries{0};
        std::atomic<bool> free{false};
        QTemporaryDir journal;
        QVERIFY(journal.isValid());
        const std::unique_ptr<NamespaceQueue> opened = openQueue(journal.path());
        QVERIFY(opened);
        NamespaceQueue& queue = *opened;
        queue.start(
            [&](const NamespaceQueue::Change&, QString* why) {
                ++tries;
                if (free.load())
                    return NamespaceQueue::Outcome::done;
                *why = QStringLiteral("a stopped upload's requests are still open");
                return NamespaceQueue::Outcome::later;
            },
            [](const NamespaceQueue::Change&, const QString&) {});
        NamespaceQueue::Change rename;
        rename.identifier = QStringLiteral("Docs\\a.txt");
        rename.target = QStringLiteral("Docs\\b.txt");
        QCOMPARE(queue.addRename(rename), 0);
        QVERIFY(!queue.settleRenames(rename.target, std::chrono::milliseconds(1000)));
        // One try at once, then one each quarter of a second or so.
        QVERIFY2(tries.load() <= 8, qPrintable(QString::number(tries.load())));
        free = true;
        QVERIFY(queue.settleRenames(rename.target, std::chrono::milliseconds(5000)));
        QCOMPARE(queue.pending(), 0);
        queue.stop();
    }
};

QTEST_GUILESS_MAIN(tst_NamespaceQueue)
#include "tst_NamespaceQueue.moc"
