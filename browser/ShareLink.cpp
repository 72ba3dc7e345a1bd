#include "browser/ShareLink.h"

#include <QRegularExpression>
#include <QUrl>

QString internalShareLink(const QString& baseUrl, const QString& serverPath, const QString& fileId)
{
    static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
    QString path = QStringLiteral("dav2");
    for (const QString& name : serverPath.split(separators, Qt::SkipEmptyParts))
        path += QStringLiteral("%2F") + QString::fromLatin1(QUrl::toPercentEncoding(name));
    QString id = fileId;
    id.replace(QStringLiteral("=="), QStringLiteral("%3d%3d"));
    QString base = baseUrl;
    while (base.endsWith(u'/'))
        base.chop(1);
    return base + QStringLiteral("/share.aspx?id=") + path + QStringLiteral("&ho=") + id;
}
