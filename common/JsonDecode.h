#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <concepts>
#include <functional>
#include <optional>
#include <type_traits>

// A record that decodes itself from one JSON value and says why it could not.
template <class T>
concept JsonDecodable = requires(const QJsonValue& value, QString* error) {
    { T::decode(value, error) } -> std::same_as<std::optional<T>>;
};

namespace JsonDecode {

/// A JSON number with an integral value that fits a signed 64-bit integer; nothing otherwise
/// (a fraction, a text, a flag).
std::optional<qint64> toInt64(const QJsonValue& value);

/// As toInt64, but also nothing for a negative number; accepts integral values up to 2^64.
std::optional<quint64> toUInt64(const QJsonValue& value);

/// Parses UTF-8 JSON text of any kind (object, array, text, number, flag, null).
std::optional<QJsonValue> parse(const QByteArray& json, QString* error = nullptr);

/// Decodes a JSON array whose every element must decode; one failing element fails the list.
template <JsonDecodable T>
std::optional<QList<T>> decodeArray(const QJsonValue& value, QString* error = nullptr)
{
    if (!value.isArray()) {
        if (error)
            *error = QStringLiteral("expected an array");
        return std::nullopt;
    }
    QList<T> result;
    const QJsonArray array = value.toArray();
    result.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        QString elementError;
        std::optional<T> element = T::decode(array.at(i), &elementError);
        if (!element) {
            if (error)
                *error = QStringLiteral("element %1: %2").arg(i).arg(elementError);
            return std::nullopt;
        }
        result.append(std::move(*element));
    }
    return result;
}

/// Parses JSON text and decodes it as one T.
template <JsonDecodable T>
std::optional<T> decodeDocument(const QByteArray& json, QString* error = nullptr)
{
    const std::optional<QJsonValue> value = parse(json, error);
    if (!value)
        return std::nullopt;
    return T::decode(*value, error);
}

/// Parses JSON text and decodes it as an array of T.
template <JsonDecodable T>
std::optional<QList<T>> decodeDocumentArray(const QByteArray& json, QString* error = nullptr)
{
    const std::optional<QJsonValue> value = parse(json, error);
    if (!value)
        return std::nullopt;
    return decodeArray<T>(*value, error);
}

/// Encodes a list of records that have `QJsonObject encode() const`.
template <class T>
    requires requires(const T& record) { record.encode(); }
QJsonArray encodeArray(const QList<T>& records)
{
    QJsonArray array;
    for (const T& record : records)
        array.append(record.encode());
    return array;
}

/// Writes the value under key when there is one; empty fields are left out, never null.
/// Records go as objects, lists of records as arrays of objects, texts lists as arrays.
template <class T>
void putIfPresent(QJsonObject& object, const QString& key, const std::optional<T>& value)
{
    if (!value)
        return;
    if constexpr (std::is_same_v<T, QStringList>)
        object.insert(key, QJsonArray::fromStringList(*value));
    else if constexpr (std::is_same_v<T, quint64>)
        object.insert(key, qint64(*value)); // exact below 2^53, as every JSON number
    else if constexpr (requires { JsonDecode::encodeArray(*value); })
        object.insert(key, encodeArray(*value));
    else
        object.insert(key, *value);
}

} // namespace JsonDecode

/// Strict reader of one JSON object. A key that is absent or null gives no value; a value of the
/// wrong JSON type, or a required key that is missing, fails the whole record. Only the first
/// failure is kept; once failed, every further read answers no value.
class JsonReader {
public:
    /// `record` names the record in error texts. A value that is not an object fails at once.
    JsonReader(const QJsonValue& value, const QString& record);

    bool failed() const { return m_failed; }
    QString error() const { return m_error; }
    void fail(const QString& why);

    /// Copies the first failure to `error` (when given) and answers whether the record decoded.
    bool finish(QString* error) const;

    /// True when the key is present with a value other than null.
    bool has(const QString& key) const;

    std::optional<QString> optionalText(const QString& key);
    std::optional<bool> optionalFlag(const QString& key);
    std::optional<qint64> optionalInt64(const QString& key);
    std::optional<quint64> optionalUInt64(const QString& key);
    /// Any JSON number, fractions included.
    std::optional<double> optionalNumber(const QString& key);
    std::optional<QStringList> optionalTextList(const QString& key);

    QString requiredText(const QString& key);
    bool requiredFlag(const QString& key);
    qint64 requiredInt64(const QString& key);
    quint64 requiredUInt64(const QString& key);

    /// Reads a value with a decoder of its own (nothing for absent or null; a decoder failure
    /// fails the record).
    template <class T>
    std::optional<T> optionalValue(const QString& key,
                                   const std::function<std::optional<T>(const QJsonValue&, QString*)>& decoder)
    {
        if (m_failed || !has(key))
            return std::nullopt;
        QString why;
        std::optional<T> result = decoder(m_object.value(key), &why);
        if (!result)
            fail(QStringLiteral("\"%1\": %2").arg(key, why));
        return result;
    }

    /// Reads a list of records (nothing for absent or null; one bad element fails the record).
    template <JsonDecodable T>
    std::optional<QList<T>> optionalList(const QString& key)
    {
        return optionalValue<QList<T>>(key, [](const QJsonValue& v, QString* e) {
            return JsonDecode::decodeArray<T>(v, e);
        });
    }

private:
    void missing(const QString& key);
    void wrongType(const QString& key, const char* expected);

    QJsonObject m_object;
    QString m_record;
    bool m_failed = false;
    QString m_error;
};
