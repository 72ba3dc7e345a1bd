#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

/// The eleven settings kept in the app-group suite beside the session. Every access opens the
/// suite afresh; a suite that cannot be opened reads as nothing and ignores writes.
class Preferences {
public:
    Preferences() = delete;

    // Same alternatives as platform::SettingsStore::Value.
    using Value = std::variant<QString, qint64, double, bool, QStringList, QByteArray>;

    enum class Key {
        uploadThreads = 0,
        uploadBuffer = 1,
        downloadThreads = 2,
        downloadBuffer = 3,
        uploaderLocalFolderKey = 4,
        uploaderServerFolderKey = 5,
        previouslyLoggedOffKey = 6,
        authUrlKey = 7,
        lockedFiles = 8,
        openBKHWindowBydefault = 9,
        doubleClickDefault = 10,
    };

    /// The key's text in the suite ("uploadThreads", …).
    static QString keyText(Key key);

    /// The stored value, or nothing when the key is absent or the suite cannot be opened.
    static std::optional<Value> get(Key key);
    /// Stores the value; nothing removes the key.
    static void set(const std::optional<Value>& value, Key key);

    // Typed readers; a value of another kind reads as absent and the default applies.
    /// Concurrent upload blocks; 1.
    static qint64 uploadThreads();
    /// Upload block size in MiB; 2.
    static qint64 uploadBuffer();
    /// Concurrent download operations; 1.
    static qint64 downloadThreads();
    /// Download range size in MiB; 2.
    static qint64 downloadBuffer();
    static std::optional<QString> uploaderLocalFolder();
    static std::optional<QString> uploaderServerFolder();
    /// Where the user must sign in to the storage provider again.
    static std::optional<QString> authUrl();
    /// Server paths of the local-edit copies the application holds locked; empty.
    static QStringList lockedFiles();
    /// Only a stored false selects revealing the drive in the file manager; true.
    static bool openBKHWindowBydefault();
    /// Only a stored true selects the alternative double-click action; false.
    static bool doubleClickDefault();
};
