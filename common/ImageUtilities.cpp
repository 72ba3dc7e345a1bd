#include "common/ImageUtilities.h"

#include <QBuffer>

#include <cmath>

std::optional<QImage> resized(const QImage& image, const QSizeF& size)
{
    const int width = int(std::lround(size.width()));
    const int height = int(std::lround(size.height()));
    if (image.isNull() || width <= 0 || height <= 0)
        return std::nullopt;
    QImage result = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (result.isNull())
        return std::nullopt;
    return result;
}

std::optional<QByteArray> pngData(const QImage& image)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return std::nullopt;
    return bytes;
}
