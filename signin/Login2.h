#pragma once

#include <QString>

#include <optional>

/// The outcome of a password sign-in. The server answers Login2 with a quoted text of up to five
/// values separated by "|;|": token, directory domain, account name, password notice, error text.
struct Login2 {
    QString token;
    QString fqdn;
    QString sAMAccountName;
    QString passwordResult;
    QString errorMessage;

    Login2() = default;
    /// The web sign-in's form: notice and error text empty.
    Login2(const QString& token, const QString& fqdn, const QString& sAMAccountName);

    /// Drops the first and last character, splits at "|;|" and needs at least three pieces;
    /// a doubled backslash in the account name becomes one. Nothing otherwise.
    static std::optional<Login2> fromReplyText(const QString& text);

    /// Every field, the token too: never write it to a log.
    QString description() const;
};
