// The name changes' queue on its own, nothing sent: what it queues where renames of folders above have
// moved the paths its changes name.
#include "platform/fileprovider/NamespaceQueue.h"

#include <QTemporaryDir>
#include <QtTest>

using fp::NamespaceQueue;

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
        NamespaceQueue::Options options;
        options.journalFolder = journal.path();
        NamespaceQueue queue(options);
        QVERIFY(queue.open());
        queue.replay({QStringLiteral("server"), QStringLiteral("user")});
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
};

QTEST_GUILESS_MAIN(tst_NamespaceQueue)
#include "tst_NamespaceQueue.moc"
