// The saved sign-in: the form in the standard defaults, the password in the keyring, the
// pre-fill file, and the session handed to the drive host.
#include "signin/LoginViewController.h"

#include "common/BKHError.h"
#include "common/Session.h"
#include "platform/core/Log.h"
#include "platform/core/LoginItem.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/SystemInfo.h"
#include "platform/core/network/PlainHttpOrigin.h"
#include "signin/SignInRules.h"
#include "signin/KeyChain.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QStringDecoder>
#include <QXmlStreamReader>

namespace {

namespace Key {
// These strings name values already stored on users' machines; changing one makes its saved
// setting unreadable.
const QString url = QStringLiteral("url");
const QString serverSSO = QStringLiteral("serverSSO");
const QString emailRequired = QStringLiteral("emailRequired");
const QString unCID = QStringLiteral("unCID");
const QString rememberMe = QStringLiteral("rememberMe");
const QString mapAtStartup = QStringLiteral("mapAtStartup");
const QString allowPasswordSaving = QStringLiteral("AllowPasswordSaving");
const QString previouslyLoggedOff = QStringLiteral("previouslyLoggedOffKey");
} // namespace Key

// Gives nothing when the bytes are not valid UTF-8, rather than text with replacement characters.
std::optional<QString> utf8(const QByteArray& bytes)
{
    // Stateless makes a cut-off sequence at the end an error: a lone byte C3 gives nothing instead
    // of waiting for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens as the result becomes a QString, so hasError is meaningful only after
    // this line.
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

struct LoginConfig {
    QString url;
    qint64 rememberMe = 0;
    qint64 mapAtStartup = 0;
    QString username;
};

// The four elements under loginConfig. The stream reader resolves no external entity and reads
// no DTD, so the file cannot pull in other files. Nothing unless the document is whole and
// holds all four.
std::optional<LoginConfig> readLoginConfig(const QByteArray& xml)
{
    QXmlStreamReader reader(xml);
    LoginConfig config;
    int found = 0;
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("loginConfig"))
        return std::nullopt;
    while (reader.readNextStartElement()) {
        const QString name = reader.name().toString();
        // Reading the text also moves the reader to the element's end, so the loop continues with
        // the next sibling. Nested elements are skipped.
        const QString text = reader.readElementText(QXmlStreamReader::SkipChildElements);
        bool ok = true;
        if (name == QLatin1String("url")) {
            config.url = text;
        } else if (name == QLatin1String("username")) {
            config.username = text;
        } else if (name == QLatin1String("rememberMe")) {
            // Spaces around the number are allowed: " 1 " reads as 1, while "yes" clears ok and
            // rejects the whole file.
            config.rememberMe = text.trimmed().toLongLong(&ok);
        } else if (name == QLatin1String("mapAtStartup")) {
            config.mapAtStartup = text.trimmed().toLongLong(&ok);
        } else {
            // Unknown elements are passed over without being counted, so they do no harm.
            continue;
        }
        if (!ok)
            return std::nullopt;
        ++found;
    }
    // The loop ends in the same way at the closing tag and at a syntax error, so the error has to
    // be asked for. A file that lacks mapAtStartup stops at 3 and is rejected.
    if (reader.hasError() || found < 4)
        return std::nullopt;
    return config;
}

} // namespace

// Fills the form from the saved settings. A saved name brings back the name and password; without
// one the pre-fill file is used if it exists, or the fields are cleared. The sign-in state is set
// last, from the address that ended up in the field.
void LoginViewController::restoreSavedLogin()
{
    const platform::SettingsStore defaults = platform::SettingsStore::standard();
    loginWindowHidden = false;
    selfClose = false;
    const QString address = defaults.text(Key::url).value_or(QString());
    urlTextField()->setText(address);
    emailRequired = defaults.boolean(Key::emailRequired).value_or(false);
    if (emailRequired)
        usernameTextField()->setPlaceholderText(QStringLiteral("Enter Email Address"));
    const bool rememberMe = defaults.boolean(Key::rememberMe).value_or(false);
    rememberMeCheckBox()->setChecked(rememberMe);
    mapAtStartupCheckBox()->setChecked(defaults.boolean(Key::mapAtStartup).value_or(false));

    // An automatic sign-in becomes pending only when start-up mapping is on, a password was loaded
    // and the user had not logged off before.
    if (const std::optional<QString> name = defaults.text(Key::unCID)) {
        usernameTextField()->setText(rememberMe ? *name : QString());
        if (defaults.boolean(Key::allowPasswordSaving).value_or(false)) {
            // The keyring item is looked up by the saved name and address, exactly as saveSession
            // wrote them. Bytes that are not valid UTF-8 leave the password empty, which also
            // rules out the automatic sign-in.
            if (const std::optional<QByteArray> password = KeyChain::load(*name, address))
                passwordTextField()->setText(utf8(*password).value_or(QString()));
        }
        // Signing in needs the server check's answer: the automatic sign-in waits for it.
        m_autoLoginPending = defaults.boolean(Key::mapAtStartup).value_or(false)
            && !passwordTextField()->text().isEmpty()
            && !defaults.boolean(Key::previouslyLoggedOff).value_or(false);
    } else {
        m_autoLoginPending = false;
        const std::optional<QString> path = configFilePath();
        if (path && QFileInfo::exists(*path)) {
            loadConfigFile();
        } else {
            usernameTextField()->clear();
            passwordTextField()->clear();
        }
    }
    setFormEditable(true);
    // The address may have come from the pre-fill file, so the field is tested here and not the
    // saved setting.
    if (urlTextField()->text().isEmpty())
        setSSOState(SSOState::unknown);
    else
        setSSOState(defaults.boolean(Key::serverSSO).value_or(false) ? SSOState::sso : SSOState::regular);
}

// Gives the path whether or not the file exists; nothing when there is no documents directory.
std::optional<QString> LoginViewController::configFilePath()
{
    const QString documents = platform::documentsDirectory();
    if (documents.isEmpty())
        return std::nullopt;
    return QDir(documents).filePath(QStringLiteral("config.xml"));
}

void LoginViewController::loadConfigFile()
{
    const std::optional<QString> path = configFilePath();
    if (!path) {
        BKH_LOG_ERROR(QStringLiteral("error while openning config file"));
        return;
    }
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // A file that is not whole leaves the form as it was.
    const std::optional<LoginConfig> config = readLoginConfig(file.read(1024 * 1024));
    // At most 1024 * 1024 bytes are read. A document whose root element runs past that is cut off,
    // counts as not whole and changes nothing.
    if (!config)
        return;
    urlTextField()->setText(config->url);
    // Only the value 1 ticks a box; 0, 2 or a negative number leaves it clear.
    rememberMeCheckBox()->setChecked(config->rememberMe == 1);
    mapAtStartupCheckBox()->setChecked(config->mapAtStartup == 1);
    usernameTextField()->setText(config->username);
}

// Stores the form after a completed sign-in: address and sign-in state in the settings, the
// password in the keyring if allowed, and finally the shared session.
void LoginViewController::saveSession()
{
    platform::SettingsStore defaults = platform::SettingsStore::standard();
    const QString address = urlTextField()->text();
    const QString name = usernameTextField()->text();
    const QString password = passwordTextField()->text();
    // Consent to plain http belongs to the saved server: signing in elsewhere withdraws it.
    if (const std::optional<QUrl> confirmed = platform::confirmedPlainHttpOrigin()) {
        const std::optional<QUrl> saved = SignInRules::serverURL(address);
        // An address that can no longer be read as a server address withdraws the consent as well.
        if (!saved || !platform::isSamePlainHttpOrigin(*saved, *confirmed))
            platform::setConfirmedPlainHttpOrigin(std::nullopt);
    }
    defaults.set(platform::SettingsStore::Values{{Key::url, address},
                                                 {Key::serverSSO, ssoState() == SSOState::sso},
                                                 {Key::emailRequired, emailRequired}});
    // With the box clear or in another sign-in state, the saved name and the keyring are left as
    // they are.
    if (rememberMeCheckBox()->isChecked() && ssoState() == SSOState::regular) {
        const std::optional<QString> saved = defaults.text(Key::unCID);
        bool current = false;
        if (saved && *saved == name) {
            // Loaded under the present address: the same name at a different server normally finds
            // no item there, so current stays false and the password is saved for that server too.
            const std::optional<QByteArray> stored = KeyChain::load(name, address);
            current = stored && utf8(*stored) == password;
        }
        // An unchanged name and password cause no keyring write.
        if (!current) {
            // The name is stored even when password saving is not allowed; only the keyring write
            // depends on that setting.
            defaults.set(Key::unCID, name);
            if (defaults.boolean(Key::allowPasswordSaving).value_or(false)) {
                const KeyChain::Status status = KeyChain::save(name, address, password.toUtf8());
                // The failure is shown to the user but does not end the save: the shared session
                // is still written below.
                if (!status.ok())
                    processError(BKHError::StoreKeyChainDataFailed(status.code, status.message).errorDescription(),
                                 true);
            }
        }
    }
    writeSharedSession();
}

void LoginViewController::rememberMeChanged()
{
    platform::SettingsStore defaults = platform::SettingsStore::standard();
    defaults.set(Key::rememberMe, rememberMeCheckBox()->isChecked());
    // Ticking and clearing the box both forget the saved name. saveSession stores it again at the
    // next completed sign-in if the box is ticked then.
    defaults.remove(Key::unCID);
}

// The stored value has two uses: it sets the system's login item now, and at the next
// restoreSavedLogin it helps decide whether to sign in automatically.
void LoginViewController::mapAtStartupChanged()
{
    platform::SettingsStore defaults = platform::SettingsStore::standard();
    const bool on = mapAtStartupCheckBox()->isChecked();
    defaults.set(Key::mapAtStartup, on);
    platform::setLoginItemEnabled(on);
}
