// Reads the shared session as the drive host does and prints what it finds as one JSON object.
#include "common/BKHShare.h"
#include "common/JsonDecode.h"
#include "common/Preferences.h"
#include "common/Session.h"

#include "platform/core/SettingsStore.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

QJsonValue json(const std::optional<platform::SettingsStore::Value>& value)
{
    if (!value)
        return QJsonValue(QJsonValue::Undefined);
    return std::visit(
        [](const auto& v) -> QJsonValue {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, QStringList>)
                return QJsonArray::fromStringList(v);
            else if constexpr (std::is_same_v<T, QByteArray>)
                return QString::fromUtf8(v);
            else
                return QJsonValue(v);
        },
        *value);
}

// The kind of a stored value, so the test sees that each key kept its type.
QString kind(const std::optional<platform::SettingsStore::Value>& value)
{
    static const char* names[] = {"text", "integer", "number", "boolean", "textList", "data"};
    return value ? QString::fromLatin1(names[value->index()]) : QStringLiteral("absent");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const platform::SettingsStore store = platform::SettingsStore::appGroup();
    QJsonObject out;
    QJsonObject kinds;
    for (const QString& key : store.values().keys()) {
        const std::optional<platform::SettingsStore::Value> value = store.value(key);
        out.insert(key, json(value));
        kinds.insert(key, kind(value));
    }
    out.insert(QStringLiteral("@kinds"), kinds);
    out.insert(QStringLiteral("@savedServerVersion"), savedServerVersion().description());
    if (const std::optional<QByteArray> data = store.data(SharedKey::bkhShares)) {
        const std::optional<QList<BKHShare>> shares = BKHShare::decodeList(*data);
        out.insert(QStringLiteral("@shares"),
                   shares ? QJsonValue(JsonDecode::encodeArray(*shares)) : QJsonValue(QStringLiteral("undecodable")));
    }
    out.insert(QStringLiteral("@uploadThreads"), Preferences::uploadThreads());
    out.insert(QStringLiteral("@lockedFiles"), QJsonArray::fromStringList(Preferences::lockedFiles()));
    const QByteArray text = QJsonDocument(out).toJson(QJsonDocument::Compact);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    return 0;
}
