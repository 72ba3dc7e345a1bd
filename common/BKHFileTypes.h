#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

/// The reply of GetBlockedFileTypes: an optional list of extensions under "list".
struct BKHFileTypes {
    std::optional<QStringList> list;

    static std::optional<BKHFileTypes> decode(const QJsonValue& value, QString* error = nullptr);
    QJsonObject encode() const;
    QString description() const;
};
