#pragma once

#include <QIcon>

/// The application's own icon (the one installed as "brackenhold.svg"), drawn at the sizes a tray
/// asks for: no theme icon, and no SVG plugin needed.
QIcon brandIcon();
