#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace platform {

/// "Linux" followed by the kernel's major and minor version, e.g. "Linux6.1".
QString osVersionString();
/// The project's version and build number joined by ".", e.g. "1.0.0.1".
QString appVersionString();
/// The user's home folder.
QString homeDirectory();
/// Where the drive is mounted: home + "/CloudStorage/Brackenhold-BrackenholdFileProvider".
QString cloudStorageMountPath();
/// 16 bytes that identify this machine to this application: HMAC-SHA256 keyed by
/// /etc/machine-id over a fixed application id, first 16 bytes. The raw machine id never
/// leaves this function. nullopt when the machine id cannot be read.
std::optional<QByteArray> platformUUIDBytes();
/// A folder only this user can enter (0700): "$XDG_RUNTIME_DIR/brackenhold", or a folder
/// made by mkdtemp when there is no runtime folder. Made once per process; empty on failure.
QString privateTemporaryDirectory();
/// $XDG_RUNTIME_DIR when set and usable, else privateTemporaryDirectory(); for pid files.
QString runtimeDirectory();
/// $XDG_CONFIG_HOME when set and absolute, else home + "/.config".
QString configHomeDirectory();
/// The user's folder for application data, shared by all applications as the
/// Application Support folder is (QStandardPaths::GenericDataLocation, ~/.local/share).
QString applicationSupportDirectory();
QString documentsDirectory();
QString downloadsDirectory();

} // namespace platform
