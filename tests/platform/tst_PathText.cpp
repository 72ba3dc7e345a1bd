#include "platform/core/PathText.h"

#include <QTest>

using namespace platform::pathtext;

class tst_PathText : public QObject {
    Q_OBJECT

private slots:
    void components_data();
    void components();
    void appending_data();
    void appending();
};

void tst_PathText::components_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("last");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("withoutExtension");

    QTest::newRow("file") << "/tmp/scratch.tiff" << "scratch.tiff" << "/tmp" << "tiff" << "/tmp/scratch";
    QTest::newRow("trailing slash") << "/a/b/" << "b" << "/a" << "" << "/a/b";
    QTest::newRow("doubled slashes") << "/a//b.txt//" << "b.txt" << "/a" << "txt" << "/a/b";
    QTest::newRow("top level") << "/a" << "a" << "/" << "" << "/a";
    QTest::newRow("root") << "/" << "/" << "/" << "" << "/";
    QTest::newRow("relative name") << "a" << "a" << "" << "" << "a";
    QTest::newRow("relative path") << "a/b.c" << "b.c" << "a" << "c" << "a/b";
    QTest::newRow("empty") << "" << "" << "" << "" << "";
    QTest::newRow("hidden file") << ".bashrc" << ".bashrc" << "" << "" << ".bashrc";
    QTest::newRow("hidden with extension") << "/h/.config.json" << ".config.json" << "/h" << "json" << "/h/.config";
    QTest::newRow("two extensions") << "a.tar.gz" << "a.tar.gz" << "" << "gz" << "a.tar";
    QTest::newRow("no extension") << "/docs/README" << "README" << "/docs" << "" << "/docs/README";
    QTest::newRow("dot in folder only") << "/a.b/c" << "c" << "/a.b" << "" << "/a.b/c";
    QTest::newRow("trailing dot") << "name." << "name." << "" << "" << "name.";
    QTest::newRow("double dot") << "scratch..tiff" << "scratch..tiff" << "" << "tiff" << "scratch.";
    QTest::newRow("backslashes are text") << "\\share\\a.docx" << "\\share\\a.docx" << "" << "docx" << "\\share\\a";
    QTest::newRow("folder with extension") << "/x/pkg.bundle/" << "pkg.bundle" << "/x" << "bundle" << "/x/pkg";
}

void tst_PathText::components()
{
    QFETCH(QString, path);
    QFETCH(QString, last);
    QFETCH(QString, parent);
    QFETCH(QString, extension);
    QFETCH(QString, withoutExtension);

    QCOMPARE(lastPathComponent(path), last);
    QCOMPARE(deletingLastPathComponent(path), parent);
    QCOMPARE(pathExtension(path), extension);
    QCOMPARE(deletingPathExtension(path), withoutExtension);
    // The name rebuilt as name, "." and extension: "README" gives "README.".
    const QString name = lastPathComponent(path);
    if (name == u"README")
        QCOMPARE(deletingPathExtension(name) + u'.' + pathExtension(name), QStringLiteral("README."));
}

void tst_PathText::appending_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("component");
    QTest::addColumn<QString>("joined");
    QTest::addColumn<QString>("extended");

    QTest::newRow("plain") << "/tmp" << "a.txt" << "/tmp/a.txt" << "/tmp.a.txt";
    QTest::newRow("trailing slash") << "/tmp/" << "a" << "/tmp/a" << "/tmp.a";
    QTest::newRow("leading slash on component") << "/tmp" << "/a/" << "/tmp/a" << "/tmp";
    QTest::newRow("root") << "/" << "a" << "/a" << "/";
    QTest::newRow("empty path") << "" << "a" << "a" << "";
    QTest::newRow("empty component") << "/tmp/" << "" << "/tmp" << "/tmp.";
    QTest::newRow("relative") << "a/b" << "c" << "a/b/c" << "a/b.c";
}

void tst_PathText::appending()
{
    QFETCH(QString, path);
    QFETCH(QString, component);
    QFETCH(QString, joined);
    QFETCH(QString, extended);

    QCOMPARE(appendingPathComponent(path, component), joined);
    QCOMPARE(appendingPathExtension(path, component), extended);
}

QTEST_GUILESS_MAIN(tst_PathText)
#include "tst_PathText.moc"
