#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The share records of the server configuration. Every field is optional: an absent key or
// null leaves it empty, a value of the wrong JSON type fails the record (and any list holding
// it). Encoding leaves empty fields out.

/// A share stacked under another share, or one of a single-drive-letter configuration.
struct BKHStackedShare {
    std::optional<QString> shareName;
    std::optional<bool> downloadEnabled;
    std::optional<bool> mapperClientEnabled;
    std::optional<bool> webClientEnabled;
    std::optional<bool> isStorageAPI;

    static std::optional<BKHStackedShare> decode(const QJsonValue& value, QString* error = nullptr);
    QJsonObject encode() const;
};

/// One share the user may reach.
struct BKHShare {
    /// The three enabled flags start true, everything else empty. Decoding does not apply these.
    BKHShare();

    std::optional<QString> sharePath;
    std::optional<QString> driveLetter;
    std::optional<QStringList> allowedPaths;
    std::optional<QString> rootDrive;
    std::optional<bool> downloadEnabled;
    std::optional<bool> mapperClientEnabled;
    std::optional<bool> webClientEnabled;
    std::optional<QList<BKHStackedShare>> stackedShares;
    std::optional<bool> isStorageAPI;

    static std::optional<BKHShare> decode(const QJsonValue& value, QString* error = nullptr);
    QJsonObject encode() const;

    /// The JSON array text as kept under "bkhShares" (compact UTF-8).
    static QByteArray encodeList(const QList<BKHShare>& shares);
    /// Decodes "bkhShares" data; one bad share fails the whole list.
    static std::optional<QList<BKHShare>> decodeList(const QByteArray& json, QString* error = nullptr);
};

/// The single-drive-letter configuration: its shares, or none when the key was absent.
struct SingleDriveLetterConfiguration {
    std::optional<QList<BKHStackedShare>> Shares;

    static std::optional<SingleDriveLetterConfiguration> decode(const QJsonValue& value,
                                                                QString* error = nullptr);
    QJsonObject encode() const;
};
