#pragma once

#include <QString>

#include <optional>

/// What the drive host tells the application about one file beyond the alerts' notices: a save
/// kept beside a file that changed on the server, or a save moved to "Unsent files". It travels
/// as the object of the distributed notice `name` (a JSON text).
struct DriveNotice {
    enum class Kind { keptBoth, unsent };
    static constexpr const char* name = "com.brackenhold.fp.notice";

    Kind kind = Kind::keptBoth;
    /// The drive item the save was for ("Share\Folder\report.docx").
    QString identifier;
    /// keptBoth: the name the save went up under, beside the file.
    QString keptName;
    /// unsent: why the save did not reach the server, and where the copy is now.
    QString why;
    QString keptFile;

    QString encode() const;
    static std::optional<DriveNotice> decode(const QString& text);
    /// The last component of the identifier.
    QString fileName() const;
    /// The identifier's folder, "/"-separated, empty for an item at the drive's top.
    QString folderInDrive() const;
};
