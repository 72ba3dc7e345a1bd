#include "common/BKHShare.h"

#include "common/JsonFields.h"

#include <QJsonDocument>

using JsonDecode::decodeFields;
using JsonDecode::encodeFields;
using JsonDecode::JsonField;

namespace {

const QList<JsonField<BKHStackedShare>>& stackedShareFields()
{
    static const QList<JsonField<BKHStackedShare>> fields{
        {"ShareName", &BKHStackedShare::shareName},
        {"DownloadEnabled", &BKHStackedShare::downloadEnabled},
        {"MapperClientEnabled", &BKHStackedShare::mapperClientEnabled},
        {"WebClientEnabled", &BKHStackedShare::webClientEnabled},
        {"IsStorageApi", &BKHStackedShare::isStorageAPI},
    };
    return fields;
}

const QList<JsonField<BKHShare>>& shareFields()
{
    static const QList<JsonField<BKHShare>> fields{
        {"SharePath", &BKHShare::sharePath},
        {"DriveLetter", &BKHShare::driveLetter},
        {"AllowedPaths", &BKHShare::allowedPaths},
        {"RootDrive", &BKHShare::rootDrive},
        {"DownloadEnabled", &BKHShare::downloadEnabled},
        {"StackedShares", &BKHShare::stackedShares},
        {"MapperClientEnabled", &BKHShare::mapperClientEnabled},
        {"WebClientEnabled", &BKHShare::webClientEnabled},
        {"IsStorageApi", &BKHShare::isStorageAPI},
    };
    return fields;
}

const QList<JsonField<SingleDriveLetterConfiguration>>& singleDriveLetterFields()
{
    static const QList<JsonField<SingleDriveLetterConfiguration>> fields{
        {"Shares", &SingleDriveLetterConfiguration::Shares},
    };
    return fields;
}

} // namespace

std::optional<BKHStackedShare> BKHStackedShare::decode(const QJsonValue& value, QString* error)
{
    return decodeFields(value, QStringLiteral("BKHStackedShare"), BKHStackedShare(), stackedShareFields(), error);
}

QJsonObject BKHStackedShare::encode() const
{
    return encodeFields(*this, stackedShareFields());
}

BKHShare::BKHShare()
    : downloadEnabled(true)
    , mapperClientEnabled(true)
    , webClientEnabled(true)
{
}

std::optional<BKHShare> BKHShare::decode(const QJsonValue& value, QString* error)
{
    // Every key is read: an absent flag decodes as absent, not as the constructor's true.
    return decodeFields(value, QStringLiteral("BKHShare"), BKHShare(), shareFields(), error);
}

QJsonObject BKHShare::encode() const
{
    return encodeFields(*this, shareFields());
}

QByteArray BKHShare::encodeList(const QList<BKHShare>& shares)
{
    return QJsonDocument(JsonDecode::encodeArray(shares)).toJson(QJsonDocument::Compact);
}

std::optional<QList<BKHShare>> BKHShare::decodeList(const QByteArray& json, QString* error)
{
    return JsonDecode::decodeDocumentArray<BKHShare>(json, error);
}

std::optional<SingleDriveLetterConfiguration> SingleDriveLetterConfiguration::decode(
    const QJsonValue& value, QString* error)
{
    return decodeFields(value, QStringLiteral("SingleDriveLetterConfiguration"), SingleDriveLetterConfiguration(),
                        singleDriveLetterFields(), error);
}

QJsonObject SingleDriveLetterConfiguration::encode() const
{
    return encodeFields(*this, singleDriveLetterFields());
}
