#pragma once

#include "common/Utilities.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// Request signing of the two-factor service's Auth API: the canonical request, its HMAC and the
// Basic authorisation value built from it.

/// Parameters as the calls pass them: each value a text or a list of texts.
using DuoParameters = QVariantMap;
/// Each key with its list of texts.
using DuoNormalizedParameters = QMap<QString, QStringList>;

/// "Tue, 03 Jun 2025 14:05:09 +0000": English names, UTC, whatever the locale.
QString duoDateString(const QDateTime& date);

/// A text becomes a one-item list; a list stays as it is. Any other value is taken by its text form.
DuoNormalizedParameters duoNormalizeParameters(const DuoParameters& params);

/// Every byte outside A-Z, a-z, 0-9 and "-._~" as "%XX" (upper-case hex) of its UTF-8. The service
/// canonicalises this way when it checks a signature, so other scripts' letters are encoded too.
QString duoPercentEncode(const QString& text);

/// Keys sorted by UTF-16 code units, each key's values sorted likewise, "key=value" pairs encoded
/// and joined by "&"; "" without parameters.
QString duoCanonicalParameters(const DuoNormalizedParameters& params);

/// Date, upper-case method, lower-case host, path and canonical parameters, one per line.
QString duoCanonicalRequest(const QString& date, const QString& method, const QString& host,
                            const QString& path, const DuoNormalizedParameters& params);

/// The keyed hash of `data` under `key` (both UTF-8) as lower-case hex.
QString duoHMACHex(HMACAlgorithm algorithm, const QString& key, const QString& data);

/// "Basic " + Base64 of ikey ":" HMAC-SHA1-hex of the canonical request under skey.
QString duoAuthorizationHeader(const QString& ikey, const QString& skey, const QString& method,
                               const QString& host, const QString& path,
                               const DuoNormalizedParameters& params, const QString& date);
