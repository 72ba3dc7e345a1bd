#include "platform/core/SettingsStore.h"

#include "platform/core/Log.h"
#include "platform/core/SystemInfo.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cmath>
#include <atomic>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Each value is stored as {"kind": ..., "value": ...} so that the six kinds stay apart
// through JSON, which knows only one kind of number. Integers are kept as decimal text,
// which holds every 64-bit value exactly.
constexpr QLatin1StringView kindKey("kind");
constexpr QLatin1StringView valueKey("value");
constexpr QLatin1StringView textKind("text");
constexpr QLatin1StringView integerKind("integer");
constexpr QLatin1StringView doubleKind("double");
constexpr QLatin1StringView booleanKind("boolean");
constexpr QLatin1StringView textListKind("textList");
constexpr QLatin1StringView dataKind("data");

bool isValidSuiteName(const QString& name)
{
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/')
        && !name.contains(QChar(0));
}

QJsonObject encode(const SettingsStore::Value& value)
{
    QJsonObject entry;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, QString>) {
                entry.insert(kindKey, textKind);
                entry.insert(valueKey, v);
            } else if constexpr (std::is_same_v<T, qint64>) {
                entry.insert(kindKey, integerKind);
                entry.insert(valueKey, QString::number(v));
            } else if constexpr (std::is_same_v<T, double>) {
                entry.insert(kindKey, doubleKind);
                entry.insert(valueKey, v);
            } else if constexpr (std::is_same_v<T, bool>) {
                entry.insert(kindKey, booleanKind);
                entry.insert(valueKey, v);
            } else if constexpr (std::is_same_v<T, QStringList>) {
                entry.insert(kindKey, textListKind);
                entry.insert(valueKey, QJsonArray::fromStringList(v));
            } else {
                entry.insert(kindKey, dataKind);
                entry.insert(valueKey, QString::fromLatin1(v.toBase64()));
            }
        },
        value);
    return entry;
}

std::optional<SettingsStore::Value> decode(const QJsonValue& json)
{
    const QJsonObject entry = json.toObject();
    const QString kind = entry.value(kindKey).toString();
    const QJsonValue value = entry.value(valueKey);
    if (kind == textKind && value.isString())
        return value.toString();
    if (kind == integerKind && value.isString()) {
        bool ok = false;
        const qint64 number = value.toString().toLongLong(&ok);
        if (ok)
            return number;
    }
    if (kind == doubleKind && value.isDouble())
        return value.toDouble();
    if (kind == booleanKind && value.isBool())
        return value.toBool();
    if (kind == textListKind && value.isArray()) {
        QStringList list;
        for (const QJsonValue& item : value.toArray()) {
            if (!item.isString())
                return std::nullopt;
            list.append(item.toString());
        }
        return list;
    }
    if (kind == dataKind && value.isString()) {
        const auto result = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
                                                           QByteArray::AbortOnBase64DecodingErrors);
        if (result)
            return *result;
    }
    return std::nullopt;
}

bool isStorable(const SettingsStore::Value& value)
{
    const double* number = std::get_if<double>(&value);
    return !number || std::isfinite(*number);
}

// Makes path a folder of mode 0700 (with its parents) unless it exists.
bool ensureFolder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::stat(native.constData(), &info) == 0)
        return S_ISDIR(info.st_mode);
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash > 0 && !ensureFolder(path.left(slash)))
        return false;
    return ::mkdir(native.constData(), 0700) == 0 || errno == EEXIST;
}

// What reading the whole file found.
struct FileRead {
    enum class State { read, unreadable, damaged } state = State::read;
    SettingsStore::Values values;
};

// The whole file; a missing file reads as empty. A file that cannot be read is not empty, and
// one that is not our JSON is damaged: neither may be taken for settings without keys.
FileRead readFile(const QString& path)
{
    FileRead result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (file.exists()) {
            BKH_LOG_WARNING(QStringLiteral("cannot read settings %1: %2").arg(path, file.errorString()));
            result.state = FileRead::State::unreadable;
        }
        return result;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        BKH_LOG_WARNING(QStringLiteral("cannot read settings %1: %2").arg(path, file.errorString()));
        result.state = FileRead::State::unreadable;
        return result;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (!document.isObject()) {
        BKH_LOG_WARNING(QStringLiteral("settings %1 are damaged (%2)").arg(path, error.errorString()));
        result.state = FileRead::State::damaged;
        return result;
    }
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (auto value = decode(it.value()))
            result.values.insert(it.key(), *value);
    }
    return result;
}

// Keeps a damaged file beside the settings, so the next write does not destroy what may
// still be recovered from it; false when it cannot be moved.
bool moveAside(const QString& path)
{
    const QString kept = path + QStringLiteral(".damaged-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(kept).constData()) != 0) {
        BKH_LOG_ERROR(QStringLiteral("cannot move the damaged settings %1 aside").arg(path));
        return false;
    }
    BKH_LOG_ERROR(QStringLiteral("damaged settings %1 kept as %2; written anew").arg(path, kept));
    return true;
}

bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

// Replaces path by a file holding values: written beside it, then renamed over it.
bool replaceFile(const QString& path, const SettingsStore::Values& values)
{
    QJsonObject object;
    for (auto it = values.begin(); it != values.end(); ++it)
        object.insert(it.key(), encode(it.value()));
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);

    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC); // mode 0600
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

// Holds an exclusive lock on a file beside the settings for its lifetime.
class WriteLock {
public:
    explicit WriteLock(const QString& settingsPath)
    {
        const QByteArray path = QFile::encodeName(settingsPath) + ".lock";
        m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0)
            return;
        int result;
        do {
            result = ::flock(m_fd, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~WriteLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // closing releases the lock
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    bool isLocked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

struct MemorySuites {
    std::atomic<bool> enabled{false};
    std::mutex lock;
    QMap<QString, SettingsStore::Values> suites;
};

MemorySuites& memorySuites()
{
    static MemorySuites suites;
    return suites;
}

template<typename T>
std::optional<T> typed(const std::optional<SettingsStore::Value>& value)
{
    if (value && std::holds_alternative<T>(*value))
        return std::get<T>(*value);
    return std::nullopt;
}

} // namespace

SettingsStore SettingsStore::appGroup()
{
    return SettingsStore(QString::fromLatin1(appGroupSuiteName));
}

SettingsStore SettingsStore::standard()
{
    return SettingsStore(QString::fromLatin1(standardSuiteName));
}

void SettingsStore::keepInMemoryOnly()
{
    memorySuites().enabled = true;
}

SettingsStore::SettingsStore(const QString& suiteName) : m_suiteName(suiteName)
{
    if (isValidSuiteName(suiteName) && !memorySuites().enabled)
        m_filePath = configHomeDirectory() + QStringLiteral("/brackenhold/") + suiteName
            + QStringLiteral(".json");
}

bool SettingsStore::isOpen() const
{
    if (memorySuites().enabled)
        return isValidSuiteName(m_suiteName);
    if (m_filePath.isEmpty())
        return false;
    const QString folder = m_filePath.left(m_filePath.lastIndexOf(u'/'));
    if (!ensureFolder(folder))
        return false;
    const QByteArray native = QFile::encodeName(m_filePath);
    return ::access(native.constData(), F_OK) != 0 || ::access(native.constData(), R_OK) == 0;
}

SettingsStore::Values SettingsStore::values() const
{
    if (memorySuites().enabled) {
        std::lock_guard guard(memorySuites().lock);
        return memorySuites().suites.value(m_suiteName);
    }
    if (m_filePath.isEmpty())
        return {};
    // A read that fails in passing (the file being replaced on a slow file system) is tried again
    // before the settings read as absent.
    FileRead read = readFile(m_filePath);
    for (int attempt = 1; attempt < 3 && read.state == FileRead::State::unreadable; ++attempt) {
        ::usleep(20000);
        read = readFile(m_filePath);
    }
    return read.values;
}

std::optional<SettingsStore::Value> SettingsStore::value(const QString& key) const
{
    const Values all = values();
    const auto it = all.constFind(key);
    if (it == all.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<QString> SettingsStore::text(const QString& key) const
{
    return typed<QString>(value(key));
}

std::optional<qint64> SettingsStore::integer(const QString& key) const
{
    return typed<qint64>(value(key));
}

std::optional<double> SettingsStore::number(const QString& key) const
{
    return typed<double>(value(key));
}

std::optional<bool> SettingsStore::boolean(const QString& key) const
{
    return typed<bool>(value(key));
}

std::optional<QStringList> SettingsStore::textList(const QString& key) const
{
    return typed<QStringList>(value(key));
}

std::optional<QByteArray> SettingsStore::data(const QString& key) const
{
    return typed<QByteArray>(value(key));
}

bool SettingsStore::set(const QString& key, const Value& value)
{
    return update({{key, value}}, {});
}

bool SettingsStore::set(const Values& values)
{
    return update(values, {});
}

bool SettingsStore::remove(const QString& key)
{
    return update({}, {key});
}

bool SettingsStore::remove(const QStringList& keys)
{
    return update({}, keys);
}

bool SettingsStore::update(const Values& changes, const QStringList& removals)
{
    if (!isOpen())
        return false;
    for (const Value& value : changes) {
        if (!isStorable(value))
            return false;
    }
    if (memorySuites().enabled) {
        std::lock_guard guard(memorySuites().lock);
        Values& current = memorySuites().suites[m_suiteName];
        for (const QString& key : removals)
            current.remove(key);
        current.insert(changes);
        return true;
    }
    WriteLock lock(m_filePath);
    if (!lock.isLocked()) {
        BKH_LOG_WARNING(QStringLiteral("cannot lock settings %1").arg(m_filePath));
        return false;
    }
    // Re-read under the lock so that keys written by other processes are kept.
    FileRead read = readFile(m_filePath);
    if (read.state == FileRead::State::unreadable)
        return false;
    if (read.state == FileRead::State::damaged && !moveAside(m_filePath))
        return false;
    std::optional<Values> current = std::move(read.values);
    bool changed = false;
    for (const QString& key : removals)
        changed |= current->remove(key) > 0;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        const auto existing = current->constFind(it.key());
        if (existing != current->constEnd() && *existing == it.value())
            continue;
        current->insert(it.key(), it.value());
        changed = true;
    }
    if (!changed)
        return true;
    if (!replaceFile(m_filePath, *current)) {
        BKH_LOG_WARNING(QStringLiteral("cannot write settings %1").arg(m_filePath));
        return false;
    }
    return true;
}

} // namespace platform
