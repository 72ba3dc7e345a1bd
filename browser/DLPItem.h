#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class DLPItem;
/// Items have reference semantics: views, histories and parents hold the same object.
using DLPItemRef = std::shared_ptr<DLPItem>;

/// A node of the browser tree: the virtual root ("dav"), a share root ("/Share") or an item
/// below a folder ("/Share\\folder\\name"). Created and changed on the main thread only.
class DLPItem
{
public:
    /// The virtual root: every field at its initial value.
    DLPItem() = default;
    static DLPItemRef make() { return std::make_shared<DLPItem>(); }

    QString Name;
    QString fullPath = QStringLiteral("dav");
    quint64 Length = 0;
    bool IsFile = false;
    QList<DLPItemRef> child;
    std::optional<QDateTime> dateModified;
    std::optional<QDateTime> dateCreated;
    std::optional<QString> wopiLink;
    bool downloadDisabled = false;
    bool blocked = false;
    bool root = false;
    bool publicShareDisabled = false;
    std::optional<QUrl> coEditUrl;
    std::optional<QString> provider;

    /// A new item that takes only the name; everything else keeps its initial value.
    DLPItemRef copy() const;

    /// Same item by path (canonically equivalent texts are equal); no other field counts.
    friend bool operator==(const DLPItem& a, const DLPItem& b);

    /// Over every field but the children; a folder's modification date does not count. Equal
    /// values mean "the same item" to the listing merge; the value is seeded per process.
    size_t hashValue() const;

    /// The JSON object of the pasteboard form; optional fields are left out when empty.
    QJsonObject encode() const;
    /// Strict decoding of that form; nothing when a required key is missing or null, or any
    /// present value has the wrong type. Unknown keys are ignored.
    static DLPItemRef decode(const QJsonValue& value, QString* error = nullptr);
};

/// Seconds since 2001-01-01 00:00:00 UTC, the coder's date form.
double referenceDateSeconds(const QDateTime& date);
QDateTime dateFromReferenceSeconds(double seconds);
