#pragma once
// A drive host process serving a test server's shares through a real FUSE mount of its own:
// a fresh HOME (so its own mount folder and content cache), the session in that HOME's shared
// settings, the host on a bus name of its own, the token handed over and the domain added over
// D-Bus. stop() unmounts on every path.

#include "testserver/TestServer.h"

#include <QDBusMessage>
#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QThread>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QTemporaryDir>
#include <QVariantList>

#include <fcntl.h>
#include <memory>

class DriveHarness {
public:
    struct Share {
        QString name;
        bool downloadEnabled = true;
    };

    explicit DriveHarness(TestServer& server);
    ~DriveHarness();

    /// Writes the session, the shares and `settings` into the shared settings of this HOME; the
    /// test process's XDG_CONFIG_HOME points there from now on.
    void writeSession(const QList<Share>& shares, const QVariantMap& settings = {});
    /// Starts the host and adds the domain. False with *why set when that fails; a failure to
    /// mount is a skip outside CI (see mountUnavailable()).
    bool start(QString* why);
    /// Whether start() hands the host the session token before adding the domain (it does unless told).
    void setHandsTokenOver(bool hands) { m_handsTokenOver = hands; }
    /// Removes the domain, waits for the host and unmounts whatever is left. Idempotent.
    void stop();

    /// A control call to the host; the reply (or the error) comes back whole.
    QDBusMessage call(const QString& method, const QVariantList& arguments = {}, int timeoutMs = 60000) const;
    /// The host's count of waiting changes and the oldest one's time (ms since the epoch); {-1, -1} when
    /// the call fails.
    std::pair<int, qint64> pendingChanges() const;
    /// Signals the working set, as the application's tick does: what waits out a back-off goes again.
    void signalWorkingSet() const;
    /// Every request's connection is dropped unanswered, as a server gone away: the fault's id.
    static int serverGone(TestServer& server);
    /// Requests to `endpoint` for `path` (any, when empty) the server answered (a dropped one it only saw).
    static int answered(const TestServer& server, const QString& endpoint, const QString& path = {});

    QString mountPoint() const { return m_mountPoint; }
    /// The host's HOME, kept across stop() and start().
    QString home() const { return m_home.path(); }
    QString busName() const { return m_busName; }
    QString path(const QString& relative) const { return m_mountPoint + QLatin1Char('/') + relative; }
    /// The host's content cache and its temporary folder.
    QString cacheDirectory() const;
    /// The host's cache folders go below `folder` (its XDG_CACHE_HOME) from the next start on.
    void setCacheHome(const QString& folder) { m_cacheHome = folder; }
    /// The host's environment gains `name` from the next start on (the write-back's back-off times).
    void setHostEnvironment(const QString& name, const QString& value) { m_environment.insert(name, value); }
    /// The host started next pauses at `step` (a name its code passes to testPause) while the file
    /// returned exists; it makes "<file>.reached" when it gets there.
    QString pauseAt(const QString& step);
    /// Where the host moves the saves it will not send.
    QString unsentFolder() const { return home() + QStringLiteral("/.local/share/brackenhold/Unsent files"); }
    QString hostOutput();
    /// The lines of the host's log that say its write-back queue broke an invariant.
    QString brokenInvariants();
    /// Ends a test: the host stops (its output shown when the test failed), then the server, and the
    /// server's folder goes; what the host broke of its invariants meanwhile, empty when nothing.
    static QString endTest(std::unique_ptr<DriveHarness>& drive, std::unique_ptr<TestServer>& server,
                           const QString& serverFolder);
    qint64 hostPid() const { return m_host.processId(); }
    /// Kills the host (SIGKILL) and waits for it to end; false when it was not running or did not end.
    bool killHost();
    /// True when `connection` (a unique bus name) is one of the hosts this process started.
    static bool isOurHost(const QString& connection);

    /// A port on 127.0.0.1 free a moment ago: a server started on it again keeps its address.
    static quint16 freePort();
    /// True when this machine cannot mount at all (no /dev/fuse, or fusermount3 missing).
    static bool mountUnavailable();
    /// True in CI, where a test that cannot mount must fail instead of skipping.
    static bool inCI();
    static QString hostExecutable();
    /// True while `dir` is a mount point.
    static bool isMounted(const QString& dir);
    /// Writes `bytes` to the file `relative` below `root`, making its folders.
    static bool writeFile(const QString& root, const QString& relative, const QByteArray& bytes);
    /// Runs `program` with `arguments`; the exit code, -1 when it did not finish in time.
    static int run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr,
                   int timeoutMs = 60000);

private:
    TestServer& m_server;
    QTemporaryDir m_home;
    QString m_mountPoint;
    QString m_busName;
    QProcess m_host;
    QString m_cacheHome;
    QMap<QString, QString> m_environment;
    bool m_started = false;
    bool m_handsTokenOver = true;
};

/// The notices the hosts this process started post on the session bus: their names, and "name: object"
/// when they carry one. Other tests' hosts share the bus in CI; their notices are not counted.
class BusNoticeRecorder : public QObject {
    Q_OBJECT

public:
    bool listen();
    QStringList names;
    QStringList withObjects;

public slots:
    void onNotice(const QString& name, const QString& object, const QDBusMessage& message);
};

/// What a program sees through the mount.
namespace mountview {

/// The folder's names, sorted.
QStringList entries(const QString& dir);
/// The plain files of a folder of the host's (its cache), hidden ones too.
QStringList filesIn(const QString& dir);
/// `size` bytes whose every offset can be told apart, the same on every call.
QByteArray patterned(qint64 size);
/// errno of a call that answered `result` (0 or -1): 0 when it succeeded. Read at once, before
/// anything else can change errno.
int errnoOf(int result);
/// errno of opening and reading the folder; 0 when it lists.
int listingError(const QString& dir);
/// errno of opening `file` with `flags` (mode 0644 when it creates); 0 when it opens, with its
/// first 4 KiB in `contents` when asked.
int openError(const QString& file, int flags, QByteArray* contents = nullptr);

/// The file's bytes, "<missing>" when it cannot be read.
QByteArray readAll(const QString& path);
/// The files below `root` (hidden ones too) by relative path.
QMap<QString, QByteArray> files(const QString& root);
/// The files and folders below a folder, by path relative to it.
struct Tree {
    QMap<QString, QByteArray> files;
    QSet<QString> folders;
};
Tree tree(const QString& root);
/// How `seen` differs from `expected`, the first 20 differences; empty when they are the same.
QString differences(const Tree& seen, const Tree& expected);

/// A closed save (open creating, with `flags` (O_TRUNC unless told), write, close): the errno of the
/// first step that failed, 0 when none.
int save(const QString& path, const QByteArray& bytes, int flags = O_TRUNC);

/// The server refuses every way of writing a file until the faults (their ids) are removed.
QList<int> refuseEveryWrite(TestServer& server);

/// Polls until `condition` holds, for up to `ms` (the kernel's caches last a second).
template <typename Condition>
bool eventually(Condition condition, int ms = 4000)
{
    QElapsedTimer waited;
    waited.start();
    while (!condition()) {
        if (waited.elapsed() > ms)
            return false;
        QThread::msleep(50);
    }
    return true;
}

} // namespace mountview

/// Fails under CI, skips elsewhere, when the harness could not mount.
#define DRIVE_START(harness)                                                                       \
    do {                                                                                           \
        QString why_;                                                                              \
        if (!(harness).start(&why_)) {                                                             \
            if (!DriveHarness::inCI() && DriveHarness::mountUnavailable())                         \
                QSKIP(qPrintable(QStringLiteral("no FUSE mount here: ") + why_));                  \
            QFAIL(qPrintable(QStringLiteral("the drive did not start: ") + why_));                 \
        }                                                                                          \
    } while (false)
