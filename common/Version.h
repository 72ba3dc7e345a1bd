#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <concepts>
#include <optional>

// Records that are built from one text (a server version, the sign-in reply).
template <class T>
concept StringAcceptable = requires(const QString& text) {
    { T::fromString(text) } -> std::same_as<std::optional<T>>;
};

/// A four-part server version. Equality ignores the patch part; every ordering uses all four.
/// No part is ever negative.
struct Version {
    /// Each argument below 0 is stored as 0.
    Version(qint64 majorPart, qint64 minorPart, qint64 buildPart, qint64 patchPart);

    /// Parses dotted text ("6.4.0.115", "\"6.4\"", "+7"); nothing for text that is not a version.
    static std::optional<Version> fromString(const QString& text);

    /// Decodes a JSON string; a text that does not parse gives 1.0.0.0. A value that is not a
    /// string fails.
    static std::optional<Version> decode(const QJsonValue& value, QString* error = nullptr);

    /// The object {"major", "minor", "build", "patch"}; it does not decode back.
    QJsonObject encode() const;

    qint64 major() const { return m_major; }
    qint64 minor() const { return m_minor; }
    qint64 build() const { return m_build; }
    qint64 patch() const { return m_patch; }

    /// "6.4.0.115": the four parts in decimal joined by ".".
    QString description() const;

    friend bool operator==(const Version& a, const Version& b);
    friend bool operator<(const Version& a, const Version& b);
    friend bool operator>(const Version& a, const Version& b) { return b < a; }
    friend bool operator<=(const Version& a, const Version& b) { return !(b < a); }
    friend bool operator>=(const Version& a, const Version& b) { return !(a < b); }

private:
    qint64 m_major;
    qint64 m_minor;
    qint64 m_build;
    qint64 m_patch;
};
