#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "testserver/SignInState.h"

#include <memory>

class TwoFactorFake;

/// A fake of the company file server over a real folder tree, for tests and benchmarks.
///
/// It listens on 127.0.0.1 only, answers the file API, the routed requests and the
/// cloud-storage upload peers (Azure Files, Azure Data Lake Gen2, Microsoft Graph upload
/// sessions) on its own worker threads, and never reads or writes outside `Options::root`.
/// Every public method is thread-safe and may be called while requests are in flight.
class TestServer
{
public:
    struct Options {
        QString root;                           ///< the folder served as the server root
        QString token = "test-token";           ///< the signed-in user's session
        QString otherToken = "other-token";     ///< a second user's session (locks by another user)
        QString version = "7.0.0.0";            ///< the server version it reports
        bool missingFileAsRecord = true;        ///< GetFileInfo and GetDirectoryInfo of a missing path: a record with
                                                ///< "Exists" false, as the company server answers; false: a "Could not find" error
        bool refuseWindowsNames = true;         ///< creating, writing or renaming to a name a Windows share cannot hold
                                                ///< (isWindowsFileName) is refused, as a Windows share does
        bool caseSensitive = false;             ///< names are matched by their exact bytes, as a Linux folder does;
                                                ///< otherwise as a Windows share does: in any case, kept as created
        quint16 port = 0;                       ///< 0 picks an ephemeral port
        int threads = 32;                       ///< worker threads (parallel blocks and ranges must not starve)
        int keepAliveSeconds = 5;               ///< how long an idle connection stays open; cpp-httplib polls it
                                                ///< every few milliseconds meanwhile, on this machine's CPUs
        bool recordRequests = true;             ///< keep requests() (a long-running server turns it off)
        bool https = false;                     ///< serve HTTPS with the run's test certificate (see caCertificatePem)
        bool twoFactorHost = false;             ///< also start the fake two-factor service on its own HTTPS port
        QList<QPair<QString, QString>> users;   ///< user names and passwords Login2 accepts
        QString viewerKey = "bkhV1ew!";         ///< the web viewer's signature key (the client's default)
    };

    /// A reply that replaces (or delays) the normal one for matching requests.
    struct Fault {
        QString endpoint;           ///< request path such as "/api/v1/file/ReadFile2" (case-insensitive); a trailing
                                    ///< "*" matches a prefix ("/azurefiles/*"); empty: any
        QString path;               ///< server path it applies to, in any of the client's forms (matched against the
                                    ///< request's path parameters, a block upload's target or a cloud link's file); empty: any
        int status = 0;             ///< status to answer; 0 answers normally (after `delayMs`)
        QByteArray body;            ///< body of the replaced reply
        QByteArray contentType = "application/json; charset=utf-8";
        int delayMs = 0;            ///< wait before answering (cut short by stop())
        bool hang = false;          ///< never answer until releaseHangs() or stop()
        bool hold = false;          ///< answer only once releaseHangs() is called (as a server that hung and came back)
        bool dropConnection = false;///< close the connection without any reply
        bool afterHandling = false; ///< let the endpoint do its work first, then replace, drop or hang the reply
        qint64 startIndex = -1;     ///< matches only requests whose "startIndex" parameter has this value (a ranged
                                    ///< read's or a block's offset); -1: any
        int afterFirst = 0;         ///< the first N requests it matches go through untouched; it applies from the next one
        int times = -1;             ///< how many matching requests it applies to (after those let through); -1: all
    };

    /// One request as the server received it.
    struct RecordedRequest {
        QString method;                 ///< "GET", "POST", "PUT", ...
        QString path;                   ///< URL path without the query, e.g. "/api/v1/file/GetFileInfo"
        QMap<QString, QString> query;   ///< decoded query parameters (the last value wins)
        QMap<QString, QString> headers; ///< request headers, names in lower case
        qint64 bodySize = 0;            ///< bytes of body received
        QByteArray body;                ///< the body when it is at most 64 KiB and the endpoint read it whole
        int status = 0;                 ///< status answered (0 when dropped or hung)
        QDateTime time;                 ///< when it arrived (UTC)
    };

    /// The server's lock bookkeeping of one file.
    struct LockState {
        QStringList holders;            ///< sessions holding a lock, in the order they took it
        QStringList coEditHolders;      ///< the subset that locked for co-editing
        bool fixtureLocked = false;     ///< the IsLocked fixture is set on the path
    };

    TestServer();
    explicit TestServer(const Options& options);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    /// Binds 127.0.0.1 (the ephemeral or given port) and starts serving on its own threads.
    /// False when the root is not a folder or the port cannot be bound.
    bool start();
    /// Stops serving, wakes hung and delayed requests and waits for the worker threads. Idempotent.
    void stop();
    bool isRunning() const;

    /// "http://127.0.0.1:<port>" ("https://" with Options::https; no trailing slash); empty before start().
    QUrl baseUrl() const;
    quint16 port() const;
    const Options& options() const;

    /// The server version reported from now on.
    void setServerVersion(const QString& version);
    QString serverVersion() const;

    /// The local file or folder behind a server path ("\Share\a.txt", "Share/a.txt", "dav\Share", ...).
    /// Empty when the path leaves the root.
    QString localPath(const QString& serverPath) const;

    /// Per-path fixtures, merged into the item's file and folder records: "ProviderType" (text such as
    /// "AzureFileShare" or "OneDrive"), "CanCreateUploadSession", "PublicSharingDisabled", "DownloadDisabled"
    /// (flags), "WopiEditUrl" (text), "Attributes" (integer), "IsLocked" (flag: locked by someone else).
    /// The first four also hold for everything below a folder unless a deeper path sets them; any other
    /// key (such as "WebUrl") is copied into the item's own records as given.
    /// A null or undefined value removes the key.
    void setFixture(const QString& serverPath, const QString& key, const QJsonValue& value);
    QJsonValue fixture(const QString& serverPath, const QString& key) const;
    void clearFixtures();

    /// The upload link GetUploadLink answers for paths at or below `serverPathPrefix` (longest prefix wins),
    /// e.g. an Azurite blob address with a SAS. Without one, the link comes from the share's ProviderType
    /// and points at this server's own cloud fakes. An empty url removes the entry.
    void setUploadLink(const QString& serverPathPrefix, const QString& url);

    /// The public-link settings GetSettingsMapper answers (all seven keys); defaults allow everything.
    void setSettingsMapper(const QJsonObject& settings);

    /// Adds a fault and returns its id.
    int addFault(const Fault& fault);
    void removeFault(int id);
    void clearFaults();
    /// How many requests the fault has been applied to so far.
    int faultHits(int id) const;
    /// Lets every request hanging on a `hang` fault go on (they are then dropped), and every one held by a
    /// `hold` fault be answered.
    void releaseHangs();

    /// Every request received since start or the last clearRequests(), in arrival order.
    QList<RecordedRequest> requests() const;
    /// The requests whose path equals `endpoint` (case-insensitive).
    QList<RecordedRequest> requests(const QString& endpoint) const;
    void clearRequests();

    /// Lock state of a file as the lock endpoints see it.
    LockState lockState(const QString& serverPath) const;
    /// Takes a lock as if `sessionToken` had sent LockFile4.
    void lockAs(const QString& serverPath, const QString& sessionToken, bool coEdit = false);
    void clearLocks();

    /// Log entries received through WriteLogEntry, in order.
    QStringList logEntries() const;
    /// One-time passwords handed out by GenerateOneTimePassword, in order.
    QStringList oneTimePasswords() const;

    /// The fake two-factor service (its listener runs with Options::twoFactorHost) and the state the
    /// server's relay, session exchange and two-factor pages share with it.
    TwoFactorFake& twoFactor();
    /// The token Login2 answers with "secureDuoRequired": with Options::twoFactorHost the fake's
    /// two-factor session (for the routed check); a real session suits the direct road.
    void setTwoFactorLoginToken(const QString& token);
    /// The certificate authority, in PEM, that signed the HTTPS listeners' certificate this run.
    static QByteArray caCertificatePem();
    // ---- Sign-in ----
    using LoginScenario = SignInState::LoginScenario;

    /// A user Login2 accepts with exactly this password (answering the session token).
    void addUser(const QString& name, const QString& password);
    /// How Login2 answers a correct password from now on.
    void setLoginScenario(LoginScenario scenario);
    /// A field of GetServerConfig, GetServerConfig2 and GetServerConfig3 ("MapperClientEnabled",
    /// "MapDriveClientFileSizeLimit", "bkhShares", ...); a null value removes it from all three.
    void setServerConfigField(const QString& key, const QJsonValue& value);
    /// The text bodies of RequiresEmailAsUsername ("false") and IsServerValid ("true").
    void setRequiresEmailAsUsername(const QString& body);
    void setServerValid(const QString& body);
    /// The object GetSupportedAuths answers ({}).
    void setSupportedAuths(const QJsonObject& auths);
    /// The settings of GetTwoFactorAuthSettings, also inside the configurations (disabled).
    void setTwoFactorAuthSettings(const QJsonObject& settings);
    /// The text GetViewerSupportedFileTypes answers quoted (".pdf.docx.txt").
    void setViewerSupportedFileTypes(const QString& types);
    /// The lists of GetBlockedFileTypes, GetAllowedFileTypes and the version 2 configurations.
    void setBlockedFileTypes(const QStringList& types);
    void setAllowedFileTypes(const QStringList& types);
    /// GetServerConfig2 and 3 answer "Session is expired!".
    void setServerConfig2SessionExpired(bool expired);
    /// The custom logo (GetCustomLogoLength/Content, and inline on /Account/Login); empty: none.
    void setCustomLogo(const QByteArray& png);
    /// The sign-in page links the custom logo at "/Content/logo.png" instead of carrying it inline.
    void setCustomLogoLinked(bool linked);
    /// Requests to `endpoint` are redirected to an authorisation page on another port, whose
    /// address is returned; an empty endpoint ends the diversion.
    QUrl divertToAuthorization(const QString& endpoint);

    /// Where a submitted web sign-in form (the single-sign-on form, or a POST to /Account/Login)
    /// sends the browser: a path and query on this server or a whole address. Empty: signed in
    /// as the first user with the session token ("/Account/LoginResponse.aspx?session=…&username=…").
    /// The form also sets the cookie "BkhWebSession".
    void setWebSignInOutcome(const QString& target);
    /// The value of the "BkhWebSession" cookie the last submitted form set; empty before.
    QString webSessionCookie() const;
    /// GetServerVersion answers the version without its quotes.
    void setServerVersionBare(bool bare);
    /// The single-sign-on pages show a form in place instead of sending on to the sign-in form.
    void setWebSignInFallback(bool fallback);
    /// "http://127.0.0.1:<port>" of another site on another port (an identity provider); every
    /// page there is a small sign-in page.
    QUrl identityProviderAddress();

    /// The exact body of the reply for an unknown session (HTTP 500).
    static QByteArray sessionExpiredBody();

private:
    class Private;
    std::unique_ptr<Private> d;
};
