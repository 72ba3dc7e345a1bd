/*
 * Keeps the answers a test chooses for sign-in, each read and written under one mutex and handed
 * out as a copy. Named values start with defaults and are replaced whole, while configuration
 * fields start empty and are laid over the endpoints' own defaults. The second HTTP server, to
 * which a sign-in can be diverted, is started only when its address is first asked for and lives
 * as long as this object.
 */
#include "testserver/SignInState.h"

#include <httplib.h>

#include <thread>

// The authorisation page a sign-in may be diverted to, on a port of its own.
class SignInState::Peer
{
public:
    Peer()
    {
        // GET and POST get the same page for every path, so a redirected request finds it
        // whichever of the two methods the client uses.
        m_server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><body><h1>Sign in</h1></body></html>", "text/html; charset=utf-8");
        });
        m_server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><body><h1>Sign in</h1></body></html>", "text/html; charset=utf-8");
        });
        // One request per connection, so that stopping never waits out a kept-alive one.
        m_server.set_keep_alive_max_count(1);
        // Binding comes before the thread starts, so the port the system picked is known by the
        // time the constructor returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Waits up to about five seconds (5000 steps of 1 ms) for the listening loop, so that
        // neither a redirected client nor the destructor's stop() normally comes before it runs.
        for (int i = 0; i < 5000 && !m_server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Peer()
    {
        // stop() makes listen_after_bind() return, and only then can the join finish. The thread
        // uses m_server, so it must have ended before the members are destroyed.
        m_server.stop();
        if (m_thread.joinable())
            m_thread.join();
    }
    int port() const { return m_port; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

SignInState::SignInState()
{
    // The first two are strings because their endpoints send them as plain text, while
    // "Config2SessionExpired" is read as a boolean. The names are the keys the endpoints look up,
    // so a misspelt one in setValue() changes no reply.
    m_values = QJsonObject{
        {QStringLiteral("RequiresEmailAsUsername"), QStringLiteral("false")},
        {QStringLiteral("IsServerValid"), QStringLiteral("true")},
        {QStringLiteral("SupportedAuths"), QJsonObject()},
        {QStringLiteral("TwoFactorAuthSettings"),
         QJsonObject{{QStringLiteral("Enabled"), false},
                     {QStringLiteral("Host"), QString()},
                     {QStringLiteral("IKey"), QString()},
                     {QStringLiteral("SKey"), QString()},
                     {QStringLiteral("AKey"), QString()}}},
        {QStringLiteral("ViewerSupportedFileTypes"), QStringLiteral(".pdf.docx.txt")},
        {QStringLiteral("BlockedFileTypes"), QJsonArray()},
        {QStringLiteral("AllowedFileTypes"), QJsonArray()},
        {QStringLiteral("Config2SessionExpired"), false},
    };
}

// Defined here because Peer is incomplete in the header, and unique_ptr needs the complete type to
// delete it.
SignInState::~SignInState() = default;

void SignInState::addUser(const QString& name, const QString& password)
{
    std::lock_guard lock(m_mutex);
    // Adding a name again replaces its password.
    m_users.insert(name, password);
}

bool SignInState::checkPassword(const QString& name, const QString& password) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_users.constFind(name);
    return it != m_users.constEnd() && *it == password;
}

void SignInState::setLoginScenario(LoginScenario scenario)
{
    std::lock_guard lock(m_mutex);
    m_scenario = scenario;
}

SignInState::LoginScenario SignInState::loginScenario() const
{
    std::lock_guard lock(m_mutex);
    return m_scenario;
}

void SignInState::setConfigField(const QString& key, const QJsonValue& value)
{
    std::lock_guard lock(m_mutex);
    // Removing an override brings back the endpoint's default for that key, if it has one; it does
    // not send a null.
    if (value.isNull() || value.isUndefined())
        m_configFields.remove(key);
    else
        m_configFields.insert(key, value);
}

QJsonObject SignInState::configFields() const
{
    std::lock_guard lock(m_mutex);
    return m_configFields;
}

void SignInState::setValue(const QString& name, const QJsonValue& value)
{
    std::lock_guard lock(m_mutex);
    m_values.insert(name, value);
}

QJsonValue SignInState::value(const QString& name) const
{
    std::lock_guard lock(m_mutex);
    // An unknown name gives an undefined value, which toString() turns into an empty string and
    // toBool() into false.
    return m_values.value(name);
}

void SignInState::setLogo(const QByteArray& bytes)
{
    std::lock_guard lock(m_mutex);
    m_logo = bytes;
}

QByteArray SignInState::logo() const
{
    std::lock_guard lock(m_mutex);
    return m_logo;
}

void SignInState::setLogoLinked(bool linked)
{
    std::lock_guard lock(m_mutex);
    m_logoLinked = linked;
}

bool SignInState::logoLinked() const
{
    std::lock_guard lock(m_mutex);
    return m_logoLinked;
}

void SignInState::setDiversion(const QString& endpoint)
{
    std::lock_guard lock(m_mutex);
    m_diversion = endpoint;
}

bool SignInState::isDiverted(const QString& endpoint) const
{
    std::lock_guard lock(m_mutex);
    // The whole path must match, not just its beginning: "/account/login" matches
    // "/Account/Login", but "/Account" does not.
    return !m_diversion.isEmpty() && endpoint.compare(m_diversion, Qt::CaseInsensitive) == 0;
}

QUrl SignInState::authorizationAddress()
{
    std::lock_guard lock(m_mutex);
    // Creating the peer under the lock ensures that simultaneous first redirects start only one.
    // Other calls on this object wait until it is up; later ones reuse it, so the port stays the
    // same.
    if (!m_peer)
        m_peer = std::make_unique<Peer>();
    return QUrl(QStringLiteral("http://127.0.0.1:%1/oauth2/authorize?client_id=brackenhold").arg(m_peer->port()));
}
