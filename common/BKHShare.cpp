#include "common/BKHShare.h"

#include "common/JsonDecode.h"

#include <QJsonDocument>

using JsonDecode::putIfPresent;

std::optional<BKHStackedShare> BKHStackedShare::decode(const QJsonValue& value, QString* error)
{
    JsonReader reader(value, QStringLiteral("BKHStackedShare"));
    BKHStackedShare share;
    share.shareName = reader.optionalText(QStringLiteral("ShareName"));
    share.downloadEnabled = reader.optionalFlag(QStringLiteral("DownloadEnabled"));
    share.mapperClientEnabled = reader.optionalFlag(QStringLiteral("MapperClientEnabled"));
    share.webClientEnabled = reader.optionalFlag(QStringLiteral("WebClientEnabled"));
    share.isStorageAPI = reader.optionalFlag(QStringLiteral("IsStorageApi"));
    if (!reader.finish(error))
        return std::nullopt;
    return share;
}

QJsonObject BKHStackedShare::encode() const
{
    QJsonObject object;
    putIfPresent(object, QStringLiteral("ShareName"), shareName);
    putIfPresent(object, QStringLiteral("DownloadEnabled"), downloadEnabled);
    putIfPresent(object, QStringLiteral("MapperClientEnabled"), mapperClientEnabled);
    putIfPresent(object, QStringLiteral("WebClientEnabled"), webClientEnabled);
    putIfPresent(object, QStringLiteral("IsStorageApi"), isStorageAPI);
    return object;
}

BKHShare::BKHShare()
    : downloadEnabled(true)
    , mapperClientEnabled(true)
    , webClientEnabled(true)
{
}

std::optional<BKHShare> BKHShare::decode(const QJsonValue& value, QString* error)
{
    JsonReader reader(value, QStringLiteral("BKHShare"));
    BKHShare share;
    share.sharePath = reader.optionalText(QStringLiteral("SharePath"));
    share.driveLetter = reader.optionalText(QStringLiteral("DriveLetter"));
    share.allowedPaths = reader.optionalTextList(QStringLiteral("AllowedPaths"));
    share.rootDrive = reader.optionalText(QStringLiteral("RootDrive"));
    share.downloadEnabled = reader.optionalFlag(QStringLiteral("DownloadEnabled"));
    share.stackedShares = reader.optionalList<BKHStackedShare>(QStringLiteral("StackedShares"));
    share.mapperClientEnabled = reader.optionalFlag(QStringLiteral("MapperClientEnabled"));
    share.webClientEnabled = reader.optionalFlag(QStringLiteral("WebClientEnabled"));
    share.isStorageAPI = reader.optionalFlag(QStringLiteral("IsStorageApi"));
    if (!reader.finish(error))
        return std::nullopt;
    return share;
}

QJsonObject BKHShare::encode() const
{
    QJsonObject object;
    putIfPresent(object, QStringLiteral("SharePath"), sharePath);
    putIfPresent(object, QStringLiteral("DriveLetter"), driveLetter);
    putIfPresent(object, QStringLiteral("AllowedPaths"), allowedPaths);
    putIfPresent(object, QStringLiteral("RootDrive"), rootDrive);
    putIfPresent(object, QStringLiteral("DownloadEnabled"), downloadEnabled);
    putIfPresent(object, QStringLiteral("StackedShares"), stackedShares);
    putIfPresent(object, QStringLiteral("MapperClientEnabled"), mapperClientEnabled);
    putIfPresent(object, QStringLiteral("WebClientEnabled"), webClientEnabled);
    putIfPresent(object, QStringLiteral("IsStorageApi"), isStorageAPI);
    return object;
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
    JsonReader reader(value, QStringLiteral("SingleDriveLetterConfiguration"));
    SingleDriveLetterConfiguration configuration;
    configuration.Shares = reader.optionalList<BKHStackedShare>(QStringLiteral("Shares"));
    if (!reader.finish(error))
        return std::nullopt;
    return configuration;
}

QJsonObject SingleDriveLetterConfiguration::encode() const
{
    QJsonObject object;
    putIfPresent(object, QStringLiteral("Shares"), Shares);
    return object;
}
