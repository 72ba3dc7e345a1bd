// The login window's share of the brand logo: the cached logo, the sign-in page's logo and the
// check after a sign-in.
#include "signin/LoginViewController.h"

#include "common/ImageUtilities.h"
#include "platform/core/Log.h"
#include "platform/core/SettingsStore.h"
#include "platform/gui/BKHWindowController.h"
#include "platform/gui/HeaderView.h"
#include "platform/gui/NamedImage.h"
#include "signin/BrandLogo.h"
#include "signin/SignInHttp.h"
#include "signin/SignInRules.h"

#include <QImage>
#include <QLineEdit>

namespace {

const QString brandLogoKey = QStringLiteral("BrandLogo");

void storeLogo(const QByteArray& bytes)
{
    platform::SettingsStore::standard().set(brandLogoKey, bytes);
}

// An empty array stands for no cached logo; its size of 0 then serves as the cached length in
// checkBrandLogo.
QByteArray cachedLogo()
{
    return platform::SettingsStore::standard().data(brandLogoKey).value_or(QByteArray());
}

} // namespace

void LoginViewController::showCachedBrandLogo()
{
    QImage image;
    // Empty or undecodable bytes leave the image null, which selects the built-in header instead.
    image.loadFromData(cachedLogo());
    if (image.isNull())
        image = platform::namedImage(QStringLiteral("BKHHeader"));
    if (!image.isNull())
        setHeaderImage(image);
}

// Called from the logo worker's tasks too, so the widget is touched only inside onMain. The window
// and its header are looked up there, at the time of use, and a missing one is skipped.
void LoginViewController::setHeaderImage(const QImage& image)
{
    onMain([this, image] {
        if (m_windowController && m_windowController->headerView())
            m_windowController->headerView()->setImage(image);
    });
}

void LoginViewController::loadLoginPageLogo()
{
    // When no endpoint can be formed, value_or passes an empty QUrl. That is invalid, so
    // loadBrandLogo returns at once.
    if (const std::optional<QUrl> url = SignInRules::serverURL(urlTextField()->text()))
        loadBrandLogo(SignInHttp::endpoint(*url, QStringLiteral("/Account/Login")).value_or(QUrl()));
}

void LoginViewController::loadLogoAfterCheck()
{
    if (api)
        loadBrandLogo(SignInHttp::endpoint(api->baseUrl(), QStringLiteral("/Account/Login")).value_or(QUrl()));
}

// Fetches the page at url, finds its logo, then shows and caches it. The logo comes either inline
// in the page or as a link that needs a second request. A failure at any step returns early and
// leaves the present header and cache as they are.
void LoginViewController::loadBrandLogo(const QUrl& url)
{
    if (!url.isValid())
        return;
    // Copied before the task starts, so the worker does not read api, which the sign-in replaces.
    // Without a base an inline logo still works, but a linked one cannot be resolved.
    const std::optional<QUrl> base = api ? std::optional<QUrl>(api->baseUrl()) : std::nullopt;
    m_logoWorker->async([this, url, base] {
        const platform::HttpResponse page = SignInHttp::get(url);
        const std::optional<QString> text = SignInHttp::text(page);
        if (page.isTransportError() || !text) {
            BKH_LOG_ERROR(QStringLiteral("can't load site image"));
            return;
        }
        const std::optional<BrandLogo::PageLogo> logo = BrandLogo::extractLogo(*text);
        if (!logo)
            return;
        if (logo->inlineBytes) {
            // Decoding comes first, so bytes that are no image never reach the cache.
            QImage image;
            if (!image.loadFromData(*logo->inlineBytes))
                return;
            setHeaderImage(image);
            storeLogo(*logo->inlineBytes);
            return;
        }
        BKH_LOG_DEBUG(QStringLiteral("Logo path: ") + *logo->link);
        if (!base)
            return;
        // A link without a leading slash gets one: "img/logo.png" becomes "/img/logo.png".
        const std::optional<QUrl> address = SignInHttp::endpoint(
            *base, logo->link->startsWith(QLatin1Char('/')) ? *logo->link : QLatin1Char('/') + *logo->link);
        if (!address)
            return;
        const platform::HttpResponse reply = SignInHttp::get(*address);
        QImage image;
        if (reply.isTransportError() || !image.loadFromData(reply.body))
            return;
        // Unlike an inline logo, a linked one is cached re-encoded as PNG, so its stored length
        // can differ from that of the downloaded file.
        setHeaderImage(image);
        if (const std::optional<QByteArray> png = pngData(image))
            storeLogo(*png);
    });
}

// Compares the server's custom logo with the cached one by length and downloads it only when they
// differ. Both done methods call this first, because it also creates the client whose base address
// finishDone reuses with the token.
void LoginViewController::checkBrandLogo(const QString& sessionId)
{
    const std::optional<QUrl> url = SignInRules::serverURL(urlTextField()->text());
    if (!url)
        return;
    // A client of the address alone: the completed sign-in gives it its token.
    api = std::make_shared<BKHAPIClient>(*url, std::nullopt);
    setConnectingState(true);
    // Taken before the task starts, so the comparison uses the cache as it was at sign-in.
    const qint64 cachedLength = cachedLogo().size();
    const QUrl base = *url;
    m_logoWorker->async([this, base, sessionId, cachedLength] {
        const QList<QPair<QString, QString>> query{{QStringLiteral("sessionId"), sessionId}};
        const std::optional<QUrl> lengthAddress =
            SignInHttp::endpoint(base, QStringLiteral("/api/v1/file/GetCustomLogoLength"), query);
        if (!lengthAddress)
            return;
        const platform::HttpResponse reply = SignInHttp::get(*lengthAddress);
        if (reply.isTransportError())
            return;
        // A reply without readable text counts as length 0 and so leads to the built-in header.
        const std::optional<qint64> length = BrandLogo::parseLength(SignInHttp::text(reply) ? reply.body : QByteArray("0"));
        // No custom logo: the built-in header replaces a cached one, so an old brand does not come
        // back at the next start.
        if (!length || *length == 0) {
            const QImage header = platform::namedImage(QStringLiteral("BKHHeader"));
            if (const std::optional<QByteArray> png = pngData(header)) {
                setHeaderImage(header);
                storeLogo(*png);
            }
            return;
        }
        // Equal lengths count as the same logo: with 5120 bytes cached and 5120 reported, nothing
        // is downloaded.
        if (*length == cachedLength)
            return;
        const std::optional<QUrl> contentAddress =
            SignInHttp::endpoint(base, QStringLiteral("/api/v1/file/GetCustomLogoContent"), query);
        if (!contentAddress)
            return;
        const platform::HttpResponse content = SignInHttp::get(*contentAddress);
        QImage image;
        if (content.isTransportError() || !image.loadFromData(content.body))
            return;
        setHeaderImage(image);
        // The bytes are stored as received, so their size can match the server's reported length
        // next time.
        storeLogo(content.body);
    });
}
