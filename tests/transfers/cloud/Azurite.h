#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

/// Azurite's Blob service on 127.0.0.1 and a free port, from the pinned install in tests/azurite
/// (found through BKH_SOURCE_DIR), for one test case. The data folder is private to it; the
/// process is killed by stop(), by the destructor, and by the kernel when the test dies.
class Azurite
{
public:
    Azurite();
    ~Azurite();
    Azurite(const Azurite&) = delete;
    Azurite& operator=(const Azurite&) = delete;

    /// Starts the service and waits until it accepts connections. False, with the reason,
    /// when it is not installed or does not come up.
    bool start(QString* why);
    void stop();

    /// "http://127.0.0.1:<port>/devstoreaccount1"
    QString accountUrl() const;
    /// The address of a blob with an account SAS that allows everything on Blob storage.
    QString blobUrl(const QString& container, const QString& blob) const;

    bool createContainer(const QString& container);
    /// The blob's bytes; nothing when it does not exist or cannot be read.
    std::optional<QByteArray> readBlob(const QString& container, const QString& blob);

private:
    QString sas() const;

    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<QTemporaryDir> m_dataFolder;
    quint16 m_port = 0;
};
