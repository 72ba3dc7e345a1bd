#include "common/BKHFileTypes.h"

#include "common/JsonDecode.h"

std::optional<BKHFileTypes> BKHFileTypes::decode(const QJsonValue& value, QString* error)
{
    JsonReader reader(value, QStringLiteral("BKHFileTypes"));
    BKHFileTypes types;
    types.list = reader.optionalTextList(QStringLiteral("list"));
    if (!reader.finish(error))
        return std::nullopt;
    return types;
}

QJsonObject BKHFileTypes::encode() const
{
    QJsonObject object;
    JsonDecode::putIfPresent(object, QStringLiteral("list"), list);
    return object;
}

QString BKHFileTypes::description() const
{
    return list ? QStringLiteral("BKHFileTypes(list: [%1])").arg(list->join(QStringLiteral(", ")))
                : QStringLiteral("BKHFileTypes(list: nil)");
}
