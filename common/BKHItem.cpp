#include "common/BKHItem.h"

#include "common/BKHFileUtils.h"
#include "common/Session.h"
#include "common/Utilities.h"

#include "platform/core/PathText.h"

#include <QLocale>
#include <QTimeZone>

QString BKHItem::description(IType type)
{
    switch (type) {
    case IType::File:
        return QStringLiteral("FILE");
    case IType::Dir:
        return QStringLiteral("DIR");
    case IType::HLink:
        return QStringLiteral("HLINK");
    case IType::SLink:
        return QStringLiteral("SLINK");
    }
    return QString();
}

BKHItem::BKHItem(IType type, const QString& name, const std::optional<QDateTime>& createdAt,
                 const std::optional<QDateTime>& changedAt)
    : type(type)
    , name(name)
    , createdAt(createdAt)
    , changedAt(changedAt)
{
}

bool BKHItem::isAllowedItem(const QString& path)
{
    static const BKHFileUtils utils;
    const QString extension = QStringLiteral(".") + platform::pathtext::pathExtension(path);
    const QString type = extension.toLower();

    // Only a temporary extension passes the lists unjudged. An editor's temporary or lock name
    // with an ordinary extension ("~$x.exe", "setup.tmp.exe") is judged by that extension;
    // passing it by its name would let any type through the administrator's lists. The filters
    // spell some in capitals (".~WRD"), so they see the extension as the name spells it.
    if (utils.inTemps(extension) || utils.inTemps(type))
        return true;

    const std::optional<QStringList> allowed = Session::allowedFileTypes();
    if (allowed && !allowed->isEmpty())
        return allowed->contains(type);
    const std::optional<QStringList> blocked = Session::blockedFileTypes();
    if (blocked && !blocked->isEmpty())
        return !blocked->contains(type);
    return true;
}

bool BKHItem::isAllowedItem() const
{
    return type != IType::File || isAllowedItem(name);
}

QVariantMap BKHItem::fileAttributes() const
{
    QVariantMap attributes;
    if (createdAt)
        attributes.insert(FileAttributeKey::creationDate, *createdAt);
    if (changedAt)
        attributes.insert(FileAttributeKey::modificationDate, *changedAt);
    attributes.insert(FileAttributeKey::appendOnly, isReadOnly);
    attributes.insert(FileAttributeKey::size, length);
    return attributes;
}

QString BKHItem::description() const
{
    QString text = QStringLiteral("{[") + description(type) + QStringLiteral("] name: ") + name;
    if (createdAt) {
        const QDateTime utc = createdAt->toUTC();
        const int offset = QTimeZone::systemTimeZone().offsetFromUtc(utc);
        text += QStringLiteral(", createdAt: ")
            + QLocale::c().toString(utc.addSecs(offset), QStringLiteral("yyyy-MM-dd HH:mm:ss"))
            + QStringLiteral(" +0000");
    }
    return text + QStringLiteral("}");
}
