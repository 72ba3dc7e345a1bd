#pragma once

#include <QFile>
#include <QIODevice>

namespace platform {

/// A read-only device over one byte range of a local file, so that a block can be sent
/// straight from the file without holding it in memory.
class FileRangeDevice : public QIODevice
{
    Q_OBJECT
public:
    /// `length` < 0 takes the rest of the file. Call `open(QIODevice::ReadOnly)` before use;
    /// it fails when the file cannot be read or the range lies outside it.
    FileRangeDevice(const QString& path, qint64 offset, qint64 length, QObject* parent = nullptr);

    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_length; }
    bool seek(qint64 pos) override;
    bool atEnd() const override { return pos() >= m_length; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QFile m_file;
    qint64 m_offset;
    qint64 m_length;
};

} // namespace platform
