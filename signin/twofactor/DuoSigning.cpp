/*
 * Builds the signed authorisation value for a request. Parameters are first brought to lists of
 * texts, then percent-encoded, sorted and joined; the result becomes the last line of a canonical
 * text whose HMAC, with the integration key before it, makes the Basic value. The functions share
 * no state, so equal inputs give equal headers.
 */
#include "signin/twofactor/DuoSigning.h"

#include <QLocale>
#include <QTimeZone>

#include <algorithm>

QString duoDateString(const QDateTime& date)
{
    // Month and day names follow the locale, so it is pinned. The offset is appended as fixed
    // text, hence the conversion first: 16:05:09 at +02:00 is written as 14:05:09 +0000.
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return english.toString(date.toTimeZone(QTimeZone::utc()), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"))
        + QStringLiteral(" +0000");
}

DuoNormalizedParameters duoNormalizeParameters(const DuoParameters& params)
{
    DuoNormalizedParameters normalized;
    for (auto it = params.cbegin(); it != params.cend(); ++it) {
        const QVariant& value = it.value();
        // Lists are kept apart because toString() gives an empty text for a list of several items.
        if (value.typeId() == QMetaType::QStringList)
            normalized.insert(it.key(), value.toStringList());
        else
            normalized.insert(it.key(), QStringList{value.toString()});
    }
    return normalized;
}

QString duoPercentEncode(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

QString duoCanonicalParameters(const DuoNormalizedParameters& params)
{
    // The service orders the encoded texts, not the raw ones: "a{" sorts after "ab" raw but its
    // "%7B" sorts before "b", so sorting before encoding would sign another string than it checks.
    QList<std::pair<QString, QString>> encoded;
    for (auto it = params.cbegin(); it != params.cend(); ++it) {
        const QString key = duoPercentEncode(it.key());
        for (const QString& value : it.value())
            encoded.append({key, duoPercentEncode(value)});
    }
    // Pairs compare by key, then by value as text: "b" with 2 and 10 gives "b=10&b=2". A key with
    // an empty list adds no pair.
    std::sort(encoded.begin(), encoded.end());
    QStringList pairs;
    for (const auto& [key, value] : encoded)
        pairs.append(key + QLatin1Char('=') + value);
    return pairs.join(QLatin1Char('&'));
}

QString duoCanonicalRequest(const QString& date, const QString& method, const QString& host,
                            const QString& path, const DuoNormalizedParameters& params)
{
    // Without parameters the last line is empty, but the line break before it stays part of the
    // signed text.
    return QStringList{date, method.toUpper(), host.toLower(), path, duoCanonicalParameters(params)}.join(
        QLatin1Char('\n'));
}

QString duoHMACHex(HMACAlgorithm algorithm, const QString& key, const QString& data)
{
    return QString::fromLatin1(hmac(data, key, algorithm).toHex());
}

QString duoAuthorizationHeader(const QString& ikey, const QString& skey, const QString& method,
                               const QString& host, const QString& path,
                               const DuoNormalizedParameters& params, const QString& date)
{
    const QString canonical = duoCanonicalRequest(date, method, host, path, params);
    const QString signature = duoHMACHex(HMACAlgorithm::sha1, skey, canonical);
    return QStringLiteral("Basic ")
        + QString::fromLatin1((ikey + QLatin1Char(':') + signature).toUtf8().toBase64());
}
