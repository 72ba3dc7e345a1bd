#pragma once

#include "browser/DLPItem.h"

#include <QDateTime>
#include <QString>

#include <optional>

/// A byte count as the platform's file-size formatter writes it: decimal units, "Zero KB",
/// "1 byte", "999 bytes", "1 KB", "1.5 MB", "1.25 GB".
QString byteCountText(quint64 bytes);

/// The list's modification date: medium date and short time in the user's locale and time
/// zone; empty without a date.
QString dateModifiedText(const std::optional<QDateTime>& date);

/// The kind a file's sort compares: its type description, or "Document".
QString fileKindText(const QString& fileName);

/// The Kind column: "Folder" for a folder; a file's kind, plain text shown as "Plain Text".
QString kindColumnText(const DLPItem& item);
