#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class StatusBarController;
namespace platform { class SerialQueue; }

/// The file manager's entries into the running application: bulk upload of a local folder, the
/// internal link, the public share and co-editing of a drive item, and opening drive files with
/// the application. Requests reach it over the session bus ("com.brackenhold.mac", object
/// `objectPath`); server calls run on a queue of their own and report back to the main thread.
class ServiceEntries : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.brackenhold.mac.Services")
public:
    static constexpr const char* objectPath = "/com/brackenhold/mac/Services";
    static constexpr const char* interfaceName = "com.brackenhold.mac.Services";

    explicit ServiceEntries(StatusBarController* statusBarController, QObject* parent = nullptr);
    ~ServiceEntries() override;

    /// Exports the object on the session bus (the name is the application's own).
    bool registerOnBus();
    struct Request {
        QString service;
        QStringList paths;
    };
    /// "--service KIND PATH..." or "--open PATH..." (the desktop entry's); everything after the
    /// switch is a path and is removed from `arguments`, so no path can act as another switch.
    static std::optional<Request> takeRequest(QStringList& arguments);
    /// Hands a request to the running copy; false when none answers.
    static bool forwardToRunningCopy(const QString& service, const QStringList& paths);

    void handleUploader(const std::optional<QString>& path);
    void handleServices(const std::optional<QString>& path);
    void handlePublicShare(const std::optional<QString>& path);
    void handleCoEdit(const std::optional<QString>& path);
    /// Files opened with the application: a share's placeholder opens the browser there, any
    /// other drive file opens in Office Online.
    void openUrls(const QStringList& paths);
    void openMappedFile(const QStringList& paths);

    /// Server calls sent by the entries and not yet answered.
    int requestsInFlight() const { return m_requestsInFlight; }

public slots:
    /// "upload", "share", "public-share", "coedit" or "open" with the file manager's paths.
    Q_SCRIPTABLE void Service(const QString& service, const QStringList& paths);

signals:
    void alertShown(const QString& title, const QString& text);

private:
    void showAlert(const QString& title, const QString& text);
    /// The internal link after the OneDrive test: the drive test, the session, the file id.
    void shareInternally(const QString& path);
    void runOffThread(std::function<void()> work, std::function<void()> done);

    StatusBarController* m_statusBarController;
    std::unique_ptr<platform::SerialQueue> m_queue;
    int m_requestsInFlight = 0;
};
