/*
 * Turns the server's delimited sign-in reply into a record, and a record into text for debugging.
 */
#include "signin/Login2.h"

#include <QStringList>

Login2::Login2(const QString& token, const QString& fqdn, const QString& sAMAccountName)
    : token(token)
    , fqdn(fqdn)
    , sAMAccountName(sAMAccountName)
{
}

std::optional<Login2> Login2::fromReplyText(const QString& text)
{
    if (text.size() < 2)
        return std::nullopt;
    // Empty parts are kept so that each value stays at its position: "t|;||;|ann" with its quotes
    // gives t, an empty domain and ann.
    const QStringList pieces = text.mid(1, text.size() - 2).split(QStringLiteral("|;|"), Qt::KeepEmptyParts);
    if (pieces.size() < 3)
        return std::nullopt;
    Login2 record;
    record.token = pieces.at(0);
    record.fqdn = pieces.at(1);
    // The literals are escaped: two backslashes in the reply become one, so CORP\\ann is stored as
    // CORP\ann.
    record.sAMAccountName = QString(pieces.at(2)).replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    if (pieces.size() >= 4)
        record.passwordResult = pieces.at(3);
    if (pieces.size() >= 5)
        record.errorMessage = pieces.at(4);
    return record;
}

QString Login2::description() const
{
    return QStringLiteral("{token: ") + token + QStringLiteral(" fqdn: ") + fqdn + QStringLiteral(" sAMAccountName: ")
        + sAMAccountName + QStringLiteral(" passwordResult: ") + passwordResult + QStringLiteral(" errorMessage: ")
        + errorMessage + QStringLiteral("}");
}
