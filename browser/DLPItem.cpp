/*
 * Gives directory entries their equality, their hash and their JSON form. encode and decode walk
 * the tree of children recursively. decode fills a new item through small read helpers, stops at
 * the first field that does not fit and hands the reason up through an optional error text. Dates
 * travel as seconds counted from a fixed reference date, with one function for each direction.
 * Equality rests on the path alone, and the hash is built by feeding fields to Hasher in a fixed
 * order.
 */
#include "browser/DLPItem.h"

#include <QHashFunctions>
#include <QJsonArray>
#include <QTimeZone>

#include <cmath>

namespace {

// The zero point for dates in JSON: midnight UTC at the start of 2001. It is built once, on first
// use.
const QDateTime& referenceDate()
{
    static const QDateTime date(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
    return date;
}

// Feeds values in order, so that the same fields in another order hash apart.
class Hasher
{
public:
    // Qt normally picks a new seed for each run of the program, so hash values hold within one
    // process only and must not be stored or sent.
    Hasher() : m_value(QHashSeed::globalSeed()) {}

    template <class T>
    void feed(const T& value)
    {
        // The shifted running value enters each step, and that makes the order count. With a plain
        // XOR, swapping Name and fullPath would give the same hash.
        m_value ^= qHash(value, QHashSeed::globalSeed()) + 0x9e3779b97f4a7c15ULL + (m_value << 6) + (m_value >> 2);
    }
    void feedByte(bool flag) { feed(quint8(flag ? 1 : 0)); }
    void feedDate(const std::optional<QDateTime>& date)
    {
        // The flag goes in first, so that a missing date and a date whose millisecond value is 0
        // are fed differently. feedOptional does the same for other types.
        feedByte(date.has_value());
        if (date)
            feed(date->toMSecsSinceEpoch());
    }
    template <class T>
    void feedOptional(const std::optional<T>& value)
    {
        feedByte(value.has_value());
        if (value)
            feed(*value);
    }
    size_t value() const { return m_value; }

private:
    size_t m_value;
};

// Returns false in each case, so that a reader can give its reason and leave in one statement. The
// caller may pass null if it does not want the reason.
bool fail(QString* error, const QString& why)
{
    if (error)
        *error = why;
    return false;
}

bool readString(const QJsonObject& object, const QString& key, QString* out, QString* error)
{
    // A missing key yields an undefined value, which is not a string, so this helper makes the
    // field required. On failure *out keeps its old value.
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return fail(error, key + QStringLiteral(": expected a text"));
    *out = value.toString();
    return true;
}

bool readBool(const QJsonObject& object, const QString& key, bool* out, QString* error)
{
    const QJsonValue value = object.value(key);
    // No conversion takes place: the number 1 or the text "true" is refused.
    if (!value.isBool())
        return fail(error, key + QStringLiteral(": expected true or false"));
    *out = value.toBool();
    return true;
}

// JSON numbers arrive as doubles; a byte count must be a whole number in the unsigned range.
bool readLength(const QJsonObject& object, quint64* out, QString* error)
{
    const QJsonValue value = object.value(QStringLiteral("Length"));
    if (!value.isDouble())
        return fail(error, QStringLiteral("Length: expected a number"));
    const double number = value.toDouble();
    // The upper limit is 2^64, the first value a quint64 cannot hold. The test must come before
    // the cast, because converting a double outside the range is undefined. 0 and 4096 pass; -1,
    // 1.5 and 2^64 do not.
    if (!std::isfinite(number) || number < 0 || number != std::floor(number) || number >= 18446744073709551616.0)
        return fail(error, QStringLiteral("Length: not an unsigned 64-bit whole number"));
    *out = quint64(number);
    return true;
}

// A missing key and a JSON null both succeed and leave *out as it was. Only a value that is
// present reaches read, which checks its type and converts it.
template <class T, class Read>
bool readOptional(const QJsonObject& object, const QString& key, std::optional<T>* out, QString* error, Read read)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return true;
    return read(value, out, error);
}

bool readOptionalString(const QJsonObject& object, const QString& key, std::optional<QString>* out, QString* error)
{
    return readOptional(object, key, out, error, [&key](const QJsonValue& value, std::optional<QString>* o, QString* e) {
        if (!value.isString())
            return fail(e, key + QStringLiteral(": expected a text"));
        *o = value.toString();
        return true;
    });
}

bool readOptionalDate(const QJsonObject& object, const QString& key, std::optional<QDateTime>* out, QString* error)
{
    return readOptional(object, key, out, error, [&key](const QJsonValue& value, std::optional<QDateTime>* o, QString* e) {
        // The test for a finite number protects the conversion below, since llround has no defined
        // result for infinity or NaN.
        if (!value.isDouble() || !std::isfinite(value.toDouble()))
            return fail(e, key + QStringLiteral(": expected a number"));
        *o = dateFromReferenceSeconds(value.toDouble());
        return true;
    });
}

bool readOptionalUrl(const QJsonObject& object, const QString& key, std::optional<QUrl>* out, QString* error)
{
    return readOptional(object, key, out, error, [&key](const QJsonValue& value, std::optional<QUrl>* o, QString* e) {
        if (!value.isString())
            return fail(e, key + QStringLiteral(": expected a text"));
        // Strict mode refuses malformed text where the default mode would try to repair it. A
        // scheme is required too, because "host/file" alone is a valid relative address.
        const QUrl url(value.toString(), QUrl::StrictMode);
        if (!url.isValid() || url.scheme().isEmpty())
            return fail(e, key + QStringLiteral(": not an address"));
        *o = url;
        return true;
    });
}

} // namespace

// Dates before the reference date give negative values. Half past midnight and half a second, UTC,
// on the first day gives 1800.5, and dateFromReferenceSeconds leads back to the same moment.
double referenceDateSeconds(const QDateTime& date)
{
    return double(referenceDate().msecsTo(date)) / 1000.0;
}

QDateTime dateFromReferenceSeconds(double seconds)
{
    // Rounded and not cut off, because the product can land just below a whole millisecond and
    // would then lose one on the way back.
    return referenceDate().addMSecs(qint64(std::llround(seconds * 1000.0)));
}

// Carries over the name alone. The path, the children and the other fields stay as make() sets
// them.
DLPItemRef DLPItem::copy() const
{
    DLPItemRef item = make();
    item->Name = Name;
    return item;
}

bool operator==(const DLPItem& a, const DLPItem& b)
{
    // The exact comparison comes first and saves the normalising when the texts match. In form C
    // an "é" stored as one character equals an "e" followed by a combining accent, so both
    // spellings of a path match. Upper and lower case still differ.
    return a.fullPath == b.fullPath
        || a.fullPath.normalized(QString::NormalizationForm_C) == b.fullPath.normalized(QString::NormalizationForm_C);
}

size_t DLPItem::hashValue() const
{
    // The children are left out, so filling a folder with its listing does not change its hash.
    Hasher hasher;
    hasher.feed(Name);
    hasher.feed(fullPath);
    hasher.feed(Length);
    hasher.feedByte(IsFile);
    hasher.feedDate(dateCreated);
    // A folder whose listing only moved its modification date stays the same item.
    if (IsFile)
        hasher.feedDate(dateModified);
    hasher.feedOptional(wopiLink);
    hasher.feedByte(downloadDisabled);
    hasher.feedByte(blocked);
    hasher.feedByte(root);
    hasher.feedByte(publicShareDisabled);
    hasher.feedOptional(coEditUrl);
    hasher.feedOptional(provider);
    return hasher.value();
}

// Writes the children in full, each with its own children, so the result grows with the whole
// subtree.
QJsonObject DLPItem::encode() const
{
    QJsonArray children;
    for (const DLPItemRef& item : child)
        children.append(item->encode());

    QJsonObject object;
    object.insert(QStringLiteral("Name"), Name);
    object.insert(QStringLiteral("fullPath"), fullPath);
    // Lengths up to 2^63 - 1 are written as integers with their exact digits. Larger ones do not
    // fit a qint64 and go out as doubles, which hold 53 significant bits and may round.
    object.insert(QStringLiteral("Length"), Length <= quint64(std::numeric_limits<qint64>::max())
                                                ? QJsonValue(qint64(Length)) : QJsonValue(double(Length)));
    object.insert(QStringLiteral("IsFile"), IsFile);
    object.insert(QStringLiteral("child"), children);
    // An empty optional is left out instead of being written as null; readOptional accepts both.
    if (dateModified)
        object.insert(QStringLiteral("dateModified"), referenceDateSeconds(*dateModified));
    if (dateCreated)
        object.insert(QStringLiteral("dateCreated"), referenceDateSeconds(*dateCreated));
    if (wopiLink)
        object.insert(QStringLiteral("wopiLink"), *wopiLink);
    object.insert(QStringLiteral("downloadDisabled"), downloadDisabled);
    object.insert(QStringLiteral("blocked"), blocked);
    object.insert(QStringLiteral("root"), root);
    object.insert(QStringLiteral("publicShareDisabled"), publicShareDisabled);
    // Fully encoded, so that the text can be parsed again in the strict mode that readOptionalUrl
    // uses.
    if (coEditUrl)
        object.insert(QStringLiteral("coEditUrl"), coEditUrl->toString(QUrl::FullyEncoded));
    if (provider)
        object.insert(QStringLiteral("provider"), *provider);
    return object;
}

// Returns a complete item or null, never a partly filled one. Keys it does not know are ignored.
DLPItemRef DLPItem::decode(const QJsonValue& value, QString* error)
{
    if (!value.isObject()) {
        fail(error, QStringLiteral("expected an object"));
        return nullptr;
    }
    const QJsonObject object = value.toObject();
    DLPItemRef item = make();

    // The chain stops at the first reader that fails, so error holds the reason for that field and
    // is not overwritten by a later one.
    if (!readString(object, QStringLiteral("Name"), &item->Name, error)
        || !readString(object, QStringLiteral("fullPath"), &item->fullPath, error)
        || !readLength(object, &item->Length, error)
        || !readBool(object, QStringLiteral("IsFile"), &item->IsFile, error))
        return nullptr;

    const QJsonValue children = object.value(QStringLiteral("child"));
    if (!children.isArray()) {
        fail(error, QStringLiteral("child: expected an array"));
        return nullptr;
    }
    // One bad child rejects the whole tree. The reason then names the field but not the child it
    // belongs to.
    for (const QJsonValue& element : children.toArray()) {
        DLPItemRef childItem = decode(element, error);
        if (!childItem)
            return nullptr;
        item->child.append(childItem);
    }

    // The flags in this chain are required, unlike the optional fields around them. A missing
    // downloadDisabled is an error and is not read as false, so a restriction cannot get lost on
    // the way.
    if (!readOptionalDate(object, QStringLiteral("dateModified"), &item->dateModified, error)
        || !readOptionalDate(object, QStringLiteral("dateCreated"), &item->dateCreated, error)
        || !readOptionalString(object, QStringLiteral("wopiLink"), &item->wopiLink, error)
        || !readBool(object, QStringLiteral("downloadDisabled"), &item->downloadDisabled, error)
        || !readBool(object, QStringLiteral("blocked"), &item->blocked, error)
        || !readBool(object, QStringLiteral("root"), &item->root, error)
        || !readBool(object, QStringLiteral("publicShareDisabled"), &item->publicShareDisabled, error)
        || !readOptionalUrl(object, QStringLiteral("coEditUrl"), &item->coEditUrl, error)
        || !readOptionalString(object, QStringLiteral("provider"), &item->provider, error))
        return nullptr;
    return item;
}
