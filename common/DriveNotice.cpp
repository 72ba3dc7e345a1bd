#include "common/DriveNotice.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

QString kindText(DriveNotice::Kind kind)
{
    return kind == DriveNotice::Kind::keptBoth ? QStringLiteral("keptBoth") : QStringLiteral("unsent");
}

} // namespace

QString DriveNotice::encode() const
{
    const QJsonObject object{{QStringLiteral("kind"), kindText(kind)},
                             {QStringLiteral("identifier"), identifier},
                             {QStringLiteral("keptName"), keptName},
                             {QStringLiteral("why"), why},
                             {QStringLiteral("keptFile"), keptFile}};
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<DriveNotice> DriveNotice::decode(const QString& text)
{
    const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString kind = object.value(QStringLiteral("kind")).toString();
    DriveNotice notice;
    if (kind == kindText(Kind::keptBoth))
        notice.kind = Kind::keptBoth;
    else if (kind == kindText(Kind::unsent))
        notice.kind = Kind::unsent;
    else
        return std::nullopt;
    notice.identifier = object.value(QStringLiteral("identifier")).toString();
    notice.keptName = object.value(QStringLiteral("keptName")).toString();
    notice.why = object.value(QStringLiteral("why")).toString();
    notice.keptFile = object.value(QStringLiteral("keptFile")).toString();
    if (notice.identifier.isEmpty())
        return std::nullopt;
    return notice;
}

QString DriveNotice::fileName() const
{
    return identifier.section(QLatin1Char('\\'), -1);
}

QString DriveNotice::folderInDrive() const
{
    const qsizetype separator = identifier.lastIndexOf(QLatin1Char('\\'));
    return separator < 0 ? QString() : QString(identifier.left(separator)).replace(QLatin1Char('\\'), QLatin1Char('/'));
}
