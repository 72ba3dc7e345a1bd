#include "common/QueryValues.h"

#include "platform/core/UrlQuery.h"

#include <QStringDecoder>

namespace queryvalue {

QString escaped(const QString& text)
{
    return platform::percentEscapeQuery(text).replace(QLatin1Char('?'), QLatin1String("%3F"));
}

std::optional<QString> utf8Text(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace queryvalue
