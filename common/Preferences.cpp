#include "common/Preferences.h"

#include "platform/core/SettingsStore.h"

#include <type_traits>

static_assert(std::is_same_v<Preferences::Value, platform::SettingsStore::Value>);

namespace {

template <class T>
std::optional<T> typed(Preferences::Key key)
{
    const std::optional<Preferences::Value> value = Preferences::get(key);
    if (!value || !std::holds_alternative<T>(*value))
        return std::nullopt;
    return std::get<T>(*value);
}

} // namespace

QString Preferences::keyText(Key key)
{
    switch (key) {
    case Key::uploadThreads:
        return QStringLiteral("uploadThreads");
    case Key::uploadBuffer:
        return QStringLiteral("uploadBuffer");
    case Key::downloadThreads:
        return QStringLiteral("downloadThreads");
    case Key::downloadBuffer:
        return QStringLiteral("downloadBuffer");
    case Key::uploaderLocalFolderKey:
        return QStringLiteral("uploaderLocalFolderKey");
    case Key::uploaderServerFolderKey:
        return QStringLiteral("uploaderServerFolderKey");
    case Key::previouslyLoggedOffKey:
        return QStringLiteral("previouslyLoggedOffKey");
    case Key::authUrlKey:
        return QStringLiteral("authUrlKey");
    case Key::lockedFiles:
        return QStringLiteral("lockedFiles");
    case Key::openBKHWindowBydefault:
        return QStringLiteral("openBKHWindowBydefault");
    case Key::doubleClickDefault:
        return QStringLiteral("doubleClickDefault");
    }
    return QString();
}

std::optional<Preferences::Value> Preferences::get(Key key)
{
    const platform::SettingsStore store = platform::SettingsStore::appGroup();
    if (!store.isOpen())
        return std::nullopt;
    return store.value(keyText(key));
}

void Preferences::set(const std::optional<Value>& value, Key key)
{
    platform::SettingsStore store = platform::SettingsStore::appGroup();
    if (!store.isOpen())
        return;
    if (value)
        store.set(keyText(key), *value);
    else
        store.remove(keyText(key));
}

qint64 Preferences::uploadThreads()
{
    return typed<qint64>(Key::uploadThreads).value_or(1);
}

qint64 Preferences::uploadBuffer()
{
    return typed<qint64>(Key::uploadBuffer).value_or(2);
}

qint64 Preferences::downloadThreads()
{
    return typed<qint64>(Key::downloadThreads).value_or(1);
}

qint64 Preferences::downloadBuffer()
{
    return typed<qint64>(Key::downloadBuffer).value_or(2);
}

std::optional<QString> Preferences::uploaderLocalFolder()
{
    return typed<QString>(Key::uploaderLocalFolderKey);
}

std::optional<QString> Preferences::uploaderServerFolder()
{
    return typed<QString>(Key::uploaderServerFolderKey);
}

std::optional<QString> Preferences::authUrl()
{
    return typed<QString>(Key::authUrlKey);
}

QStringList Preferences::lockedFiles()
{
    return typed<QStringList>(Key::lockedFiles).value_or(QStringList());
}

bool Preferences::openBKHWindowBydefault()
{
    return typed<bool>(Key::openBKHWindowBydefault).value_or(true);
}

bool Preferences::doubleClickDefault()
{
    return typed<bool>(Key::doubleClickDefault).value_or(false);
}
