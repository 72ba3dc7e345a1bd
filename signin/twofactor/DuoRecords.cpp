/*
 * Translates the two-factor service's JSON into records and back. Each decode reads its fields
 * through a JsonReader, and the finish call at the end decides between a record and nothing, so
 * callers don't get a partly filled one. Enumerations pass through tables of texts that serve both
 * directions, and a text without a row becomes a fallback value instead of an error. The records
 * nest: PreAuthResponseR wraps PreAuthResponse, which holds a list of AuthDevice.
 */
#include "signin/twofactor/DuoRecords.h"

#include "common/JsonDecode.h"

#include <QJsonArray>
#include <QTimeZone>

#include <array>
#include <utility>

namespace {

// A value without a row gives a null string, so a new enumerator needs a row in its table before
// it can be written out.
template <class E, size_t N>
QString textOf(const std::array<std::pair<E, const char*>, N>& table, E value)
{
    for (const auto& [item, text] : table) {
        if (item == value)
            return QString::fromLatin1(text);
    }
    return QString();
}

// The match is exact, case included: "Push" does not match "push" and yields the fallback.
template <class E, size_t N>
E caseOf(const std::array<std::pair<E, const char*>, N>& table, const QString& text, E fallback)
{
    for (const auto& [item, name] : table) {
        if (text == QLatin1String(name))
            return item;
    }
    return fallback;
}

constexpr std::array<std::pair<PreAuthResult, const char*>, 4> preAuthResults{{
    {PreAuthResult::Auth, "auth"}, {PreAuthResult::Allow, "allow"}, {PreAuthResult::Deny, "deny"},
    {PreAuthResult::Enroll, "enroll"}}};
constexpr std::array<std::pair<AuthDeviceCapability, const char*>, 5> capabilities{{
    {AuthDeviceCapability::Auto, "auto"}, {AuthDeviceCapability::Push, "push"}, {AuthDeviceCapability::SMS, "sms"},
    {AuthDeviceCapability::Phone, "phone"}, {AuthDeviceCapability::MobileOTP, "mobile_otp"}}};
constexpr std::array<std::pair<DeviceType, const char*>, 2> deviceTypes{{
    {DeviceType::Phone, "phone"}, {DeviceType::Token, "token"}}};
constexpr std::array<std::pair<AuthFactor, const char*>, 5> factors{{
    {AuthFactor::Auto, "auto"}, {AuthFactor::Push, "push"}, {AuthFactor::Passcode, "passcode"},
    {AuthFactor::SMS, "sms"}, {AuthFactor::Phone, "phone"}}};
constexpr std::array<std::pair<AuthResult, const char*>, 2> authResults{{
    {AuthResult::Allow, "allow"}, {AuthResult::Deny, "deny"}}};

// An enumeration is stored as its text: any text decodes, a value of another type does not.
template <class E>
std::function<std::optional<E>(const QJsonValue&, QString*)> textEnum(E (*fromText)(const QString&))
{
    // fromText is captured by value because the returned function outlives this call. The error
    // pointer may be null, so it is tested before it is written to.
    return [fromText](const QJsonValue& value, QString* error) -> std::optional<E> {
        if (!value.isString()) {
            if (error)
                *error = QStringLiteral("expected a text");
            return std::nullopt;
        }
        return fromText(value.toString());
    };
}

// For enumerations whose key must be present. The placeholder stands in when nothing was decoded;
// a text that is merely unknown gets the fallback of fromText instead.
template <class E>
E requiredEnum(JsonReader& reader, const QString& key, E (*fromText)(const QString&), E placeholder)
{
    if (!reader.has(key)) {
        reader.fail(QStringLiteral("\"%1\" is missing").arg(key));
        return placeholder;
    }
    return reader.optionalValue<E>(key, textEnum(fromText)).value_or(placeholder);
}

std::optional<QList<AuthDeviceCapability>> decodeCapabilities(const QJsonValue& value, QString* error)
{
    if (!value.isArray()) {
        if (error)
            *error = QStringLiteral("expected an array");
        return std::nullopt;
    }
    QList<AuthDeviceCapability> list;
    // One item that is not a text rejects the whole list, while an unknown text is kept as Auto:
    // ["push", "xyz"] gives Push and Auto, but ["push", 5] gives no list.
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isString()) {
            if (error)
                *error = QStringLiteral("expected texts");
            return std::nullopt;
        }
        list.append(authDeviceCapabilityFromText(item.toString()));
    }
    return list;
}

// The service's clock counts from 2001-01-01 00:00:00 UTC.
const QDateTime referenceDate(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());

} // namespace

QString toText(PreAuthResult value) { return textOf(preAuthResults, value); }
QString toText(AuthDeviceCapability value) { return textOf(capabilities, value); }
QString toText(DeviceType value) { return textOf(deviceTypes, value); }
QString toText(AuthFactor value) { return textOf(factors, value); }
QString toText(AuthResult value) { return textOf(authResults, value); }

// An unknown text becomes Enroll, so only the exact text "allow" can yield Allow.
PreAuthResult preAuthResultFromText(const QString& text)
{
    return caseOf(preAuthResults, text, PreAuthResult::Enroll);
}

AuthDeviceCapability authDeviceCapabilityFromText(const QString& text)
{
    return caseOf(capabilities, text, AuthDeviceCapability::Auto);
}

// Only "token" yields Token; any other text, an empty one included, counts as Phone.
DeviceType deviceTypeFromText(const QString& text)
{
    return caseOf(deviceTypes, text, DeviceType::Phone);
}

AuthFactor authFactorFromText(const QString& text)
{
    return caseOf(factors, text, AuthFactor::Auto);
}

// Fails closed: only the exact text "allow" gives Allow, so "ALLOW" or an empty text is Deny.
AuthResult authResultFromText(const QString& text)
{
    return caseOf(authResults, text, AuthResult::Deny);
}

std::optional<AuthDevice> AuthDevice::decode(const QJsonValue& value, QString* error)
{
    JsonReader reader(value, QStringLiteral("AuthDevice"));
    AuthDevice device;
    const QString capabilitiesKey = QStringLiteral("capabilities");
    // The key is required though it is read with optionalValue, so its absence has to be failed by
    // hand. An empty array is accepted and gives a device without capabilities.
    if (!reader.has(capabilitiesKey))
        reader.fail(QStringLiteral("\"capabilities\" is missing"));
    device.capabilities =
        reader.optionalValue<QList<AuthDeviceCapability>>(capabilitiesKey, decodeCapabilities).value_or(
            QList<AuthDeviceCapability>());
    device.device = reader.requiredText(QStringLiteral("device"));
    device.displayName = reader.optionalText(QStringLiteral("display_name"));
    device.name = reader.requiredText(QStringLiteral("name"));
    device.smsNextcode = reader.optionalText(QStringLiteral("sms_nextcode"));
    device.number = reader.requiredText(QStringLiteral("number"));
    // A missing type stays empty, which differs from an unknown text: that becomes Phone.
    device.type = reader.optionalValue<DeviceType>(QStringLiteral("type"), textEnum(deviceTypeFromText));
    if (!reader.finish(error))
        return std::nullopt;
    return device;
}

QJsonObject AuthDevice::encode() const
{
    QJsonArray capabilityTexts;
    // Not an exact inverse of decode: a capability read from an unknown text was stored as Auto,
    // so it is written back as "auto".
    for (const AuthDeviceCapability capability : capabilities)
        capabilityTexts.append(toText(capability));
    QJsonObject object{{QStringLiteral("capabilities"), capabilityTexts},
                       {QStringLiteral("device"), device},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("number"), number}};
    JsonDecode::putIfPresent(object, QStringLiteral("display_name"), displayName);
    JsonDecode::putIfPresent(object, QStringLiteral("sms_nextcode"), smsNextcode);
    if (type)
        object.insert(QStringLiteral("type"), toText(*type));
    return object;
}

std::optional<PreAuthResponse> PreAuthResponse::decode(const QJsonValue& value, QString* error)
{
    JsonReader reader(value, QStringLiteral("PreAuthResponse"));
    PreAuthResponse response;
    // A reply without this key leaves result empty, whereas an unknown text becomes Enroll, so
    // callers can tell the two apart.
    response.result = reader.optionalValue<PreAuthResult>(QStringLiteral("result"), textEnum(preAuthResultFromText));
    response.statusMsg = reader.requiredText(QStringLiteral("status_msg"));
    response.devices = reader.optionalList<AuthDevice>(QStringLiteral("devices"));
    // This key is in camel case, unlike "status_msg"; decode and encode must keep the same
    // spelling.
    response.enrollPortalUrl = reader.optionalText(QStringLiteral("enrollPortalUrl"));
    if (!reader.finish(error))
        return std::nullopt;
    return response;
}

QJsonObject PreAuthResponse::encode() const
{
    QJsonObject object{{QStringLiteral("status_msg"), statusMsg}};
    // An empty result writes no key at all, so decoding the output gives an empty result again.
    if (result)
        object.insert(QStringLiteral("result"), toText(*result));
    JsonDecode::putIfPresent(object, QStringLiteral("devices"), devices);
    JsonDecode::putIfPresent(object, QStringLiteral("enrollPortalUrl"), enrollPortalUrl);
    return object;
}

std::optional<PreAuthResponseR> PreAuthResponseR::decode(const QJsonValue& value, QString* error)
{
    JsonReader reader(value, QStringLiteral("PreAuthResponseR"));
    const QString key = QStringLiteral("response");
    // The return below dereferences the decoded value, so a missing key must be failed before
    // finish is asked.
    if (!reader.has(key))
        reader.fail(QStringLiteral("\"response\" is missing"));
    const std::optional<PreAuthResponse> response = reader.optionalValue<PreAuthResponse>(
        key, [](const QJsonValue& v, QString* e) { return PreAuthResponse::decode(v, e); });
    if (!reader.finish(error))
        return std::nullopt;
    return PreAuthResponseR{*response};
}

QJsonObject PreAuthResponseR::encode() const
{
    return QJsonObject{{QStringLiteral("response"), response.encode()}};
}

std::optional<AuthResponse> AuthResponse::decode(const QJsonValue& value, QString* error)
{
    JsonReader reader(value, QStringLiteral("AuthResponse"));
    AuthResponse response;
    // With Deny as the placeholder, a result that could not be read does not turn into Allow.
    response.result = requiredEnum(reader, QStringLiteral("result"), authResultFromText, AuthResult::Deny);
    response.status = reader.requiredText(QStringLiteral("status"));
    response.statusMsg = reader.requiredText(QStringLiteral("status_msg"));
    if (!reader.finish(error))
        return std::nullopt;
    return response;
}

QJsonObject AuthResponse::encode() const
{
    return QJsonObject{{QStringLiteral("result"), toText(result)},
                       {QStringLiteral("status"), status},
                       {QStringLiteral("status_msg"), statusMsg}};
}

std::optional<TimeResponse> TimeResponse::decode(const QJsonValue& value, QString* error)
{
    JsonReader reader(value, QStringLiteral("TimeResponse"));
    const QString key = QStringLiteral("time");
    if (!reader.has(key))
        reader.fail(QStringLiteral("\"time\" is missing"));
    const std::optional<double> seconds =
        reader.optionalValue<double>(key, [](const QJsonValue& v, QString* e) -> std::optional<double> {
            if (!v.isDouble()) {
                if (e)
                    *e = QStringLiteral("expected a number");
                return std::nullopt;
            }
            return v.toDouble();
        });
    if (!reader.finish(error))
        return std::nullopt;
    TimeResponse response;
    // The fraction is kept to whole milliseconds and the rest cut off: 1.2345 seconds becomes 1234
    // ms after the reference date, and 86400 gives 2001-01-02 00:00 UTC.
    response.time = referenceDate.addMSecs(qint64(*seconds * 1000.0));
    return response;
}

QJsonObject TimeResponse::encode() const
{
    // Reverses decode to the millisecond: a time one day after the reference is 86400000 ms away
    // and is written as 86400. An invalid time is written as 0, because msecsTo returns 0 for it.
    return QJsonObject{{QStringLiteral("time"), double(referenceDate.msecsTo(time)) / 1000.0}};
}
