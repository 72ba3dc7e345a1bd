#pragma once

#include <QByteArray>
#include <QImage>
#include <QSizeF>

#include <optional>

/// A new image of `size` (rounded to whole pixels) with `image` drawn into it; nothing for a
/// null image or an empty size.
std::optional<QImage> resized(const QImage& image, const QSizeF& size);

/// The image as PNG bytes; nothing for a null image or when encoding fails.
std::optional<QByteArray> pngData(const QImage& image);
