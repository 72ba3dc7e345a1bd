#include "common/JsonDecode.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace JsonDecode {

std::optional<qint64> toInt64(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    // toInteger gives the default for fractions and for numbers beyond 64 bits; two
    // different defaults tell a real value from a refusal.
    const qint64 a = value.toInteger(0);
    const qint64 b = value.toInteger(1);
    if (a != b)
        return std::nullopt;
    return a;
}

std::optional<quint64> toUInt64(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    if (const std::optional<qint64> signedValue = toInt64(value)) {
        if (*signedValue < 0)
            return std::nullopt;
        return quint64(*signedValue);
    }
    // Above the signed range the parser keeps a double.
    const double d = value.toDouble();
    if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0 || std::trunc(d) != d)
        return std::nullopt;
    return quint64(d);
}

std::optional<QJsonValue> parse(const QByteArray& json, QString* error)
{
    // QJsonDocument only takes objects and arrays at the top; wrapping lets any value through.
    QJsonParseError parseError;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray("[") + json + QByteArray("]"), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray()
        || document.array().size() != 1) {
        if (error) {
            *error = parseError.error != QJsonParseError::NoError
                ? parseError.errorString()
                : QStringLiteral("expected one JSON value");
        }
        return std::nullopt;
    }
    return document.array().at(0);
}

} // namespace JsonDecode

JsonReader::JsonReader(const QJsonValue& value, const QString& record)
    : m_record(record)
{
    if (value.isObject())
        m_object = value.toObject();
    else
        fail(QStringLiteral("expected an object"));
}

void JsonReader::fail(const QString& why)
{
    if (m_failed)
        return;
    m_failed = true;
    m_error = m_record + QStringLiteral(": ") + why;
}

bool JsonReader::finish(QString* error) const
{
    if (m_failed && error)
        *error = m_error;
    return !m_failed;
}

bool JsonReader::has(const QString& key) const
{
    const auto it = m_object.constFind(key);
    return it != m_object.constEnd() && !it->isNull() && !it->isUndefined();
}

void JsonReader::missing(const QString& key)
{
    fail(QStringLiteral("key \"%1\" missing").arg(key));
}

void JsonReader::wrongType(const QString& key, const char* expected)
{
    fail(QStringLiteral("\"%1\" is not %2").arg(key, QLatin1String(expected)));
}

std::optional<QString> JsonReader::optionalText(const QString& key)
{
    if (m_failed || !has(key))
        return std::nullopt;
    const QJsonValue value = m_object.value(key);
    if (!value.isString()) {
        wrongType(key, "a string");
        return std::nullopt;
    }
    return value.toString();
}

std::optional<bool> JsonReader::optionalFlag(const QString& key)
{
    if (m_failed || !has(key))
        return std::nullopt;
    const QJsonValue value = m_object.value(key);
    if (!value.isBool()) {
        wrongType(key, "a boolean");
        return std::nullopt;
    }
    return value.toBool();
}

std::optional<qint64> JsonReader::optionalInt64(const QString& key)
{
    if (m_failed || !has(key))
        return std::nullopt;
    const std::optional<qint64> result = JsonDecode::toInt64(m_object.value(key));
    if (!result)
        wrongType(key, "a 64-bit integer");
    return result;
}

std::optional<double> JsonReader::optionalNumber(const QString& key)
{
    if (m_failed || !has(key))
        return std::nullopt;
    const QJsonValue value = m_object.value(key);
    if (!value.isDouble()) {
        wrongType(key, "a number");
        return std::nullopt;
    }
    return value.toDouble();
}

std::optional<quint64> JsonReader::optionalUInt64(const QString& key)
{
    if (m_failed || !has(key))
        return std::nullopt;
    const std::optional<quint64> result = JsonDecode::toUInt64(m_object.value(key));
    if (!result)
        wrongType(key, "an unsigned 64-bit integer");
    return result;
}

std::optional<QStringList> JsonReader::optionalTextList(const QString& key)
{
    if (m_failed || !has(key))
        return std::nullopt;
    const QJsonValue value = m_object.value(key);
    if (!value.isArray()) {
        wrongType(key, "an array of strings");
        return std::nullopt;
    }
    QStringList result;
    for (const QJsonValue& element : value.toArray()) {
        if (!element.isString()) {
            wrongType(key, "an array of strings");
            return std::nullopt;
        }
        result.append(element.toString());
    }
    return result;
}

QString JsonReader::requiredText(const QString& key)
{
    if (!m_failed && !has(key))
        missing(key);
    return optionalText(key).value_or(QString());
}

bool JsonReader::requiredFlag(const QString& key)
{
    if (!m_failed && !has(key))
        missing(key);
    return optionalFlag(key).value_or(false);
}

qint64 JsonReader::requiredInt64(const QString& key)
{
    if (!m_failed && !has(key))
        missing(key);
    return optionalInt64(key).value_or(0);
}

quint64 JsonReader::requiredUInt64(const QString& key)
{
    if (!m_failed && !has(key))
        missing(key);
    return optionalUInt64(key).value_or(0);
}
