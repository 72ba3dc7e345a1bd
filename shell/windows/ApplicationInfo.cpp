#include "shell/windows/ApplicationInfo.h"

ApplicationInfo ApplicationInfo::current()
{
    return {QStringLiteral(BKH_VERSION), QStringLiteral(BKH_BUILD_NUMBER), QStringLiteral(BKH_COPYRIGHT)};
}

QString fillPlaceholder(QString text, const QString& placeholder, const std::optional<QString>& value)
{
    // A missing value leaves the placeholder in sight, which tells what is missing.
    if (value)
        text.replace(placeholder, *value, Qt::CaseSensitive);
    return text;
}
