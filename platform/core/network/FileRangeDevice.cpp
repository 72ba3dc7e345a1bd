#include "platform/core/network/FileRangeDevice.h"

#include <algorithm>

namespace platform {

FileRangeDevice::FileRangeDevice(const QString& path, qint64 offset, qint64 length, QObject* parent)
    : QIODevice(parent), m_file(path), m_offset(offset), m_length(length)
{
}

bool FileRangeDevice::open(OpenMode mode)
{
    if ((mode & QIODevice::WriteOnly) || m_offset < 0 || !m_file.open(QIODevice::ReadOnly))
        return false;
    const qint64 fileSize = m_file.size();
    if (m_offset > fileSize) {
        m_file.close();
        return false;
    }
    const qint64 available = fileSize - m_offset;
    m_length = m_length < 0 ? available : std::min(m_length, available);
    return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

void FileRangeDevice::close()
{
    QIODevice::close();
    m_file.close();
}

bool FileRangeDevice::seek(qint64 pos)
{
    if (pos < 0 || pos > m_length)
        return false;
    return QIODevice::seek(pos);
}

qint64 FileRangeDevice::readData(char* data, qint64 maxSize)
{
    const qint64 position = pos();
    const qint64 wanted = std::min(maxSize, m_length - position);
    if (wanted <= 0)
        return 0;
    if (!m_file.seek(m_offset + position))
        return -1;
    return m_file.read(data, wanted);
}

} // namespace platform
