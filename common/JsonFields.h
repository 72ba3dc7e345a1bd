#pragma once

#include "common/JsonDecode.h"

#include <QJsonObject>
#include <QList>

#include <functional>
#include <optional>
#include <type_traits>

// The records whose every key is optional name each key once, in a table that both decodes and
// encodes them, so that the two directions cannot drift apart.

namespace JsonDecode {

/// One optional key of `Record` and the member it fills. Texts, flags, integers, numbers, text
/// lists, records (with decode() and encode()) and lists of records are read and written by
/// type; anything else takes its own decoder and encoder.
template <class Record>
class JsonField
{
public:
    template <class T>
    JsonField(const char* key, std::optional<T> Record::*member)
        : m_key(QString::fromLatin1(key))
    {
        m_read = [member](JsonReader& reader, const QString& key, Record& record) {
            record.*member = readOptional<T>(reader, key);
        };
        m_write = [member](QJsonObject& object, const QString& key, const Record& record) {
            writeOptional(object, key, record.*member);
        };
    }

    template <class T>
    JsonField(const char* key, std::optional<T> Record::*member,
              std::type_identity_t<std::function<std::optional<T>(const QJsonValue&, QString*)>> decoder,
              std::type_identity_t<std::function<QJsonValue(const T&)>> encoder)
        : m_key(QString::fromLatin1(key))
    {
        m_read = [member, decoder](JsonReader& reader, const QString& key, Record& record) {
            record.*member = reader.optionalValue<T>(key, decoder);
        };
        m_write = [member, encoder](QJsonObject& object, const QString& key, const Record& record) {
            if (record.*member)
                object.insert(key, encoder(*(record.*member)));
        };
    }

    void read(JsonReader& reader, Record& record) const { m_read(reader, m_key, record); }
    void write(QJsonObject& object, const Record& record) const { m_write(object, m_key, record); }

private:
    template <class T>
    static std::optional<T> readOptional(JsonReader& reader, const QString& key)
    {
        if constexpr (std::is_same_v<T, QString>)
            return reader.optionalText(key);
        else if constexpr (std::is_same_v<T, bool>)
            return reader.optionalFlag(key);
        else if constexpr (std::is_same_v<T, qint64>)
            return reader.optionalInt64(key);
        else if constexpr (std::is_same_v<T, quint64>)
            return reader.optionalUInt64(key);
        else if constexpr (std::is_same_v<T, double>)
            return reader.optionalNumber(key);
        else if constexpr (std::is_same_v<T, QStringList>)
            return reader.optionalTextList(key);
        else if constexpr (requires { reader.optionalList<typename T::value_type>(key); })
            return reader.optionalList<typename T::value_type>(key);
        else
            return reader.optionalValue<T>(key, [](const QJsonValue& v, QString* e) { return T::decode(v, e); });
    }

    template <class T>
    static void writeOptional(QJsonObject& object, const QString& key, const std::optional<T>& value)
    {
        if constexpr (requires { value->encode(); }) {
            if (value)
                object.insert(key, value->encode());
        } else {
            putIfPresent(object, key, value);
        }
    }

    QString m_key;
    std::function<void(JsonReader&, const QString&, Record&)> m_read;
    std::function<void(QJsonObject&, const QString&, const Record&)> m_write;
};

/// Decodes `value` into `record` (its other members as given) by the table; `name` names the
/// record in error texts.
template <class Record>
std::optional<Record> decodeFields(const QJsonValue& value, const QString& name, Record record,
                                   const QList<JsonField<Record>>& fields, QString* error)
{
    JsonReader reader(value, name);
    for (const JsonField<Record>& field : fields)
        field.read(reader, record);
    if (!reader.finish(error))
        return std::nullopt;
    return record;
}

/// The keys of the table that hold a value, in table order.
template <class Record>
QJsonObject encodeFields(const Record& record, const QList<JsonField<Record>>& fields)
{
    QJsonObject object;
    for (const JsonField<Record>& field : fields)
        field.write(object, record);
    return object;
}

} // namespace JsonDecode
