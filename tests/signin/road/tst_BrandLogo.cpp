// The brand logo: the sign-in page's logo element, the length reply, and the logo a sign-in
// finds on the test server.
#include "LoginHarness.h"

#include "common/ImageUtilities.h"
#include "platform/core/SettingsStore.h"
#include "platform/gui/HeaderView.h"
#include "platform/gui/NamedImage.h"
#include "signin/BrandLogo.h"

#include <QBuffer>
#include <QImage>

namespace {

const QString element = QStringLiteral("<img id=\"LogoImage\" class=\"logoImage\" src=\"");

QByteArray tinyPng(const QColor& colour)
{
    QImage image(4, 2, QImage::Format_RGB32);
    image.fill(colour);
    return *pngData(image);
}

std::optional<QByteArray> cachedLogo()
{
    return platform::SettingsStore::standard().data(QStringLiteral("BrandLogo"));
}

} // namespace

class tst_BrandLogo : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0); }
    void extract_data();
    void extract();
    void length_data();
    void length();
    void pageAndSignIn();
    void linkedLogo();
};

void tst_BrandLogo::extract_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("link");
    QTest::newRow("inline") << "<p>" + element + "data:image/png;base64,QUJD\" /></p>" << true << QByteArray("ABC") << "";
    QTest::newRow("link") << element + "/Content/logo.png\" />" << true << QByteArray() << "/Content/logo.png";
    QTest::newRow("no element") << QStringLiteral("<img src=\"x.png\" />") << false << QByteArray() << "";
    QTest::newRow("no end marker") << element + "/Content/logo.png\">" << false << QByteArray() << "";
    QTest::newRow("payload over lines") << element + "data:image/png;base64,QU\nJD\" />" << false << QByteArray() << "";
}

void tst_BrandLogo::extract()
{
    QFETCH(QString, page);
    QFETCH(bool, found);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, link);
    const std::optional<BrandLogo::PageLogo> logo = BrandLogo::extractLogo(page);
    QCOMPARE(logo.has_value(), found);
    if (!logo)
        return;
    QCOMPARE(logo->inlineBytes.value_or(QByteArray()), bytes);
    QCOMPARE(logo->link.value_or(QString()), link);
}

void tst_BrandLogo::length_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("length"); // -1: no integer
    QTest::newRow("digits") << QByteArray("1234") << qint64(1234);
    QTest::newRow("plus") << QByteArray("+1234") << qint64(1234);
    QTest::newRow("minus") << QByteArray("-5") << qint64(-5);
    QTest::newRow("zero") << QByteArray("0") << qint64(0);
    QTest::newRow("empty") << QByteArray() << qint64(-1);
    QTest::newRow("word") << QByteArray("abc") << qint64(-1);
    QTest::newRow("line end") << QByteArray("12\n") << qint64(-1);
    QTest::newRow("quoted") << QByteArray("\"12\"") << qint64(-1);
}

void tst_BrandLogo::length()
{
    QFETCH(QByteArray, body);
    QFETCH(qint64, length);
    QCOMPARE(BrandLogo::parseLength(body).value_or(-1), length);
}

void tst_BrandLogo::pageAndSignIn()
{
    LoginHarness h;
    const QByteArray red = tinyPng(Qt::red);
    h.server->setCustomLogo(red);
    LoginViewController* login = h.openWindow();
    HeaderView* header = h.window->frame->headerView();
    // Nothing cached: the built-in header.
    QTRY_COMPARE(header->image(), platform::namedImage(QStringLiteral("BKHHeader")));

    // The server check reads the sign-in page, whose inline logo is cached as it came.
    QVERIFY(h.connectTo(login, h.address()));
    QTRY_COMPARE_WITH_TIMEOUT(cachedLogo(), std::optional<QByteArray>(red), 10000);
    QTRY_COMPARE(header->image().pixelColor(0, 0), QColor(Qt::red));

    // A sign-in asks for the length; a changed logo is fetched whole.
    const QByteArray blue = tinyPng(Qt::blue);
    h.server->setCustomLogo(blue);
    LoginHarness::submit(login, LoginHarness::user, LoginHarness::password);
    QTRY_COMPARE_WITH_TIMEOUT(h.delegate.logins, 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedLogo(), std::optional<QByteArray>(blue), 10000);
    QCOMPARE(h.server->requests(QStringLiteral("/api/v1/file/GetCustomLogoContent")).size(), 1);
    // The completed sign-in gave the window's client its token and ended the connecting state.
    QTRY_VERIFY(!login->connectingState());
    QVERIFY(login->api);
    QCOMPARE(login->api->token(), std::optional<QString>(QStringLiteral("test-token")));

    // No custom logo any more: the built-in header comes back, as PNG. The check starts the
    // window connecting again, with a client of the typed address that has no token yet.
    h.server->setCustomLogo(QByteArray());
    login->checkBrandLogo(QStringLiteral("test-token"));
    QVERIFY(login->connectingState());
    QVERIFY(login->api);
    QCOMPARE(login->api->token(), std::nullopt);
    QCOMPARE(login->api->baseUrl(), QUrl(h.address()));
    QTRY_COMPARE_WITH_TIMEOUT(cachedLogo(), pngData(platform::namedImage(QStringLiteral("BKHHeader"))), 10000);
}

void tst_BrandLogo::linkedLogo()
{
    // The sign-in page links its logo: it is loaded from the window's server and cached as PNG.
    LoginHarness h;
    QImage green(6, 3, QImage::Format_RGB32);
    green.fill(Qt::green);
    QByteArray bitmap;
    {
        QBuffer buffer(&bitmap);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(green.save(&buffer, "BMP"));
    }
    h.server->setCustomLogo(bitmap);
    h.server->setCustomLogoLinked(true);
    LoginViewController* login = h.openWindow();
    HeaderView* header = h.window->frame->headerView();

    // Before the window has a server connection the link leads nowhere.
    login->urlTextField()->setText(h.address());
    login->loadLoginPageLogo();
    QTRY_VERIFY_WITH_TIMEOUT(!h.server->requests(QStringLiteral("/Account/Login")).isEmpty(), 10000);
    QTest::qWait(300);
    QVERIFY(h.server->requests(QStringLiteral("/Content/logo.png")).isEmpty());
    QVERIFY(!cachedLogo());

    QVERIFY(h.connectTo(login, h.address()));
    QTRY_VERIFY_WITH_TIMEOUT(cachedLogo().has_value(), 10000);
    QCOMPARE(h.server->requests(QStringLiteral("/Content/logo.png")).size(), 1);
    QImage cached;
    QVERIFY(cached.loadFromData(*cachedLogo(), "PNG"));
    QCOMPARE(cached.size(), QSize(6, 3));
    QCOMPARE(cached.pixelColor(0, 0), QColor(Qt::green));
    QTRY_COMPARE(header->image().pixelColor(0, 0), QColor(Qt::green));
}

QTEST_MAIN(tst_BrandLogo)
#include "tst_BrandLogo.moc"
