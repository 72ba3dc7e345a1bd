#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

namespace platform {

/// A typed key-value file shared between our processes (a "suite").
///
/// Each suite lives in "$XDG_CONFIG_HOME/brackenhold/<suite>.json" (fallback ~/.config).
/// Every access reads the file afresh, so a value written by another process is seen at
/// once. Writes hold an exclusive lock on a sibling lock file, re-read the file, change
/// it and replace it by an atomic rename, so concurrent writers lose no key. The file is
/// mode 0600 and its folder 0700. The six kinds of value stay distinct: an integer is not
/// a double, a text is not a flag.
class SettingsStore {
public:
    using Value = std::variant<QString, qint64, double, bool, QStringList, QByteArray>;
    using Values = QMap<QString, Value>;

    /// The app-group suite "QK4TZ7RP2N.Brackenhold" shared by the app and the drive host.
    static SettingsStore appGroup();
    /// The application's own defaults.
    static SettingsStore standard();

    static constexpr const char* appGroupSuiteName = "QK4TZ7RP2N.Brackenhold";
    // The application's bundle identifier names its own defaults.
    static constexpr const char* standardSuiteName = "com.brackenhold.mac";

    /// From now on every suite of this process lives in its memory only, starting empty, and
    /// nothing is read from or written to disk: a run that a kill may end leaves no file behind.
    static void keepInMemoryOnly();

    /// A store for the named suite. A name that is empty or not a plain file name
    /// gives a store that is not open.
    explicit SettingsStore(const QString& suiteName);

    QString suiteName() const { return m_suiteName; }
    /// The file's full path; empty when the suite name is not valid or the suites live in memory.
    QString filePath() const { return m_filePath; }

    /// True when the suite's folder exists (or could be made) and the file, if present,
    /// can be read. A store that is not open reads nothing and ignores writes.
    bool isOpen() const;

    /// The value under key, or nullopt when absent or the store is not open.
    std::optional<Value> value(const QString& key) const;
    /// Every key and value, read afresh.
    Values values() const;
    bool contains(const QString& key) const { return value(key).has_value(); }

    /// Typed readers: nullopt when the key is absent or holds another kind of value.
    std::optional<QString> text(const QString& key) const;
    std::optional<qint64> integer(const QString& key) const;
    std::optional<double> number(const QString& key) const;
    std::optional<bool> boolean(const QString& key) const;
    std::optional<QStringList> textList(const QString& key) const;
    std::optional<QByteArray> data(const QString& key) const;

    /// Stores value under key. False when the store is not open, the value cannot be
    /// stored (a double that is not finite) or the file cannot be written.
    bool set(const QString& key, const Value& value);
    /// Stores every pair in one locked write.
    bool set(const Values& values);
    /// Removes key; true also when it was absent.
    bool remove(const QString& key);
    /// Removes every key in one locked write.
    bool remove(const QStringList& keys);
    /// Stores `changes` and removes `removals` in one locked write: no reader sees one without
    /// the other. A damaged file is moved aside (kept beside it with a ".damaged-" suffix) before
    /// the write; a file that cannot be read is left alone and the write fails.
    bool update(const Values& changes, const QStringList& removals);

private:
    QString m_suiteName;
    QString m_filePath;
};

} // namespace platform
