#pragma once

#include <QImage>
#include <QString>

namespace platform {

/// The application's built-in image of that name ("BKHHeader", "DUOHeader"); a null image when
/// there is none.
QImage namedImage(const QString& name);

} // namespace platform
