#pragma once

#include "browser/DLPItem.h"
#include "common/BKHShare.h"

#include <QList>
#include <QString>

#include <optional>

// The one order, filter and item matching that every view of the browser uses.

namespace SortKey {
inline const QString name = QStringLiteral("Name");
inline const QString length = QStringLiteral("Length");
inline const QString dateModified = QStringLiteral("dateModified");
inline const QString kind = QStringLiteral("Kind");
} // namespace SortKey

/// Natural order of names: digits by value, case ignored (the file manager's order).
int compareNatural(const QString& a, const QString& b);

/// Does a come before b under the key? What `ascending` means differs per key: names A to Z,
/// sizes largest first, dates newest first (a missing date is the distant past), folders
/// before files. An unknown key answers false.
bool itemComesBefore(const DLPItem& a, const DLPItem& b, const QString& key, bool ascending);

/// Stable sort of item.child by `key`, then of every loaded level below it by `descentKey`.
void sortItemTree(DLPItem& item, const QString& key, const QString& descentKey, bool ascending);

/// A copy of the shares by sharePath in natural order (a share without a path sorts as
/// "Unnamed DLP folder"); equal paths keep their order.
QList<BKHShare> sortShares(const QList<BKHShare>& shares);

/// The items whose lower-cased name contains the lower-cased text, in input order.
QList<DLPItemRef> filterItems(const QList<DLPItemRef>& items, const QString& text);

/// Position of the first item with the same hash value as `item`.
std::optional<qsizetype> indexOfMatch(const QList<DLPItemRef>& items, const DLPItem& item);
/// Position of the first item of `a` that has no match in `b`.
std::optional<qsizetype> firstUnmatched(const QList<DLPItemRef>& a, const QList<DLPItemRef>& b);

/// Merges a fresh listing into the items held: unchanged items (same hash) keep their object,
/// position and children; changed and new items are appended in listing order; items no longer
/// listed go.
QList<DLPItemRef> mergeItems(const QList<DLPItemRef>& held, const QList<DLPItemRef>& fresh);
