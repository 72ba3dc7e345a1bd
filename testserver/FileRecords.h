#pragma once

#include "testserver/ServerRoot.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

class ServerState;

namespace filerecords {

/// A time as the server writes it: "2024-03-05T14:07:09Z" (UTC, whole seconds).
QString utcText(const QDateTime& time);
/// Reads the server's time texts ("...Z" with or without a fraction, or with an offset); invalid when
/// the text is neither.
QDateTime parseUtc(const QString& text);

/// The record of an existing file or folder, with the PascalCase keys of the file, listing and folder
/// replies (a superset of the three record kinds), the item's locks and its fixtures.
QJsonObject itemRecord(ServerState& state, const ServerRoot::Item& item);
/// The record of a path that does not exist: "Exists" false.
QJsonObject missingRecord(const ServerRoot::Item& item);

}  // namespace filerecords
