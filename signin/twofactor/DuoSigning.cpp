#include "signin/twofactor/DuoSigning.h"

#include <QCryptographicHash>
#include <QLocale>
#include <QMessageAuthenticationCode>
#include <QTimeZone>

#include <algorithm>

namespace {

// Code-unit order, case-sensitive, no locale: QString's own operator< is exactly that.
void sortLiterally(QStringList& list)
{
    std::sort(list.begin(), list.end());
}

QCryptographicHash::Algorithm qtAlgorithm(DuoHashAlgorithm algorithm)
{
    switch (algorithm) {
    case DuoHashAlgorithm::MD5:
        return QCryptographicHash::Md5;
    case DuoHashAlgorithm::SHA1:
        return QCryptographicHash::Sha1;
    case DuoHashAlgorithm::SHA224:
        return QCryptographicHash::Sha224;
    case DuoHashAlgorithm::SHA256:
        return QCryptographicHash::Sha256;
    case DuoHashAlgorithm::SHA384:
        return QCryptographicHash::Sha384;
    case DuoHashAlgorithm::SHA512:
        return QCryptographicHash::Sha512;
    }
    return QCryptographicHash::Sha1;
}

} // namespace

QString duoDateString(const QDateTime& date)
{
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return english.toString(date.toTimeZone(QTimeZone::utc()), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"))
        + QStringLiteral(" +0000");
}

DuoNormalizedParameters duoNormalizeParameters(const DuoParameters& params)
{
    DuoNormalizedParameters normalized;
    for (auto it = params.cbegin(); it != params.cend(); ++it) {
        const QVariant& value = it.value();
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
    QStringList keys = params.keys();
    sortLiterally(keys);
    QStringList pairs;
    for (const QString& key : keys) {
        QStringList values = params.value(key);
        sortLiterally(values);
        const QString encodedKey = duoPercentEncode(key);
        for (const QString& value : values)
            pairs.append(encodedKey + QLatin1Char('=') + duoPercentEncode(value));
    }
    return pairs.join(QLatin1Char('&'));
}

QString duoCanonicalRequest(const QString& date, const QString& method, const QString& host,
                            const QString& path, const DuoNormalizedParameters& params)
{
    return QStringList{date, method.toUpper(), host.toLower(), path, duoCanonicalParameters(params)}.join(
        QLatin1Char('\n'));
}

QString duoHMACHex(DuoHashAlgorithm algorithm, const QString& key, const QString& data)
{
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(data.toUtf8(), key.toUtf8(), qtAlgorithm(algorithm)).toHex());
}

QString duoAuthorizationHeader(const QString& ikey, const QString& skey, const QString& method,
                               const QString& host, const QString& path,
                               const DuoNormalizedParameters& params, const QString& date)
{
    const QString canonical = duoCanonicalRequest(date, method, host, path, params);
    const QString signature = duoHMACHex(DuoHashAlgorithm::SHA1, skey, canonical);
    return QStringLiteral("Basic ")
        + QString::fromLatin1((ikey + QLatin1Char(':') + signature).toUtf8().toBase64());
}
