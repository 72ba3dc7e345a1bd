/*
 * Compares, sorts, filters and merges lists of browser items. Text comparisons end in
 * compareNatural and its per-thread collator; sortItemTree applies the rules level by level,
 * through itemComesBefore or, for kinds, through kindComesBefore with texts looked up beforehand.
 * Matching goes by hashValue alone, so indexOfMatch, firstUnmatched and mergeItems take two items
 * with equal hashes for the same one.
 */
#include "browser/ItemOrdering.h"

#include "browser/ItemTexts.h"

#include <QCollator>
#include <QHash>
#include <QSet>

#include <algorithm>

namespace {

const QCollator& naturalCollator()
{
    // Set up once per thread and then reused, so a sort does not configure a collator for each
    // comparison and threads share none.
    thread_local const QCollator collator = [] {
        QCollator c;
        c.setNumericMode(true);
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    return collator;
}

// A missing or invalid date becomes the smallest number, so such items end up last when newest
// come first and first in the opposite order.
qint64 dateValue(const DLPItem& item)
{
    return item.dateModified && item.dateModified->isValid() ? item.dateModified->toMSecsSinceEpoch()
                                                             : std::numeric_limits<qint64>::min();
}

QString shareSortPath(const BKHShare& share)
{
    return share.sharePath.value_or(QStringLiteral("Unnamed DLP folder"));
}

// Folders before files; files by kind text, which `kindOf` gives.
template <typename KindOf>
bool kindComesBefore(const DLPItem& a, const DLPItem& b, bool ascending, const KindOf& kindOf)
{
    if (ascending) {
        if (!a.IsFile || !b.IsFile)
            return !a.IsFile && b.IsFile;
        return compareNatural(kindOf(a), kindOf(b)) < 0;
    }
    // The descending order is written out with a and b swapped, not as the negated ascending
    // result: negation would answer true for equal items, which std::stable_sort does not allow.
    // Two folders compare as equal here and keep their order.
    if (!a.IsFile || !b.IsFile)
        return a.IsFile && !b.IsFile;
    return compareNatural(kindOf(b), kindOf(a)) < 0;
}

} // namespace

int compareNatural(const QString& a, const QString& b)
{
    return naturalCollator().compare(a, b);
}

bool itemComesBefore(const DLPItem& a, const DLPItem& b, const QString& key, bool ascending)
{
    if (key == SortKey::name)
        return ascending ? compareNatural(a.Name, b.Name) < 0 : compareNatural(b.Name, a.Name) < 0;
    if (key == SortKey::length)
        return ascending ? a.Length > b.Length : a.Length < b.Length;
    if (key == SortKey::dateModified)
        return ascending ? dateValue(a) > dateValue(b) : dateValue(a) < dateValue(b);
    if (key == SortKey::kind)
        return kindComesBefore(a, b, ascending, [](const DLPItem& item) { return fileKindText(item.Name); });
    // With an unknown key all items count as equal, so a stable sort leaves the list as it was.
    return false;
}

void sortItemTree(DLPItem& item, const QString& key, const QString& descentKey, bool ascending)
{
    if (key == SortKey::kind) {
        // A kind is a MIME database lookup: one per file, not two per comparison.
        QHash<const DLPItem*, QString> kinds;
        for (const DLPItemRef& child : std::as_const(item.child)) {
            if (child->IsFile)
                kinds.insert(child.get(), fileKindText(child->Name));
        }
        // Keyed by the item's address, which stays the same while the sort moves the references.
        // Folders have no entry; kindComesBefore asks for a kind only when both items are files.
        const auto kindOf = [&kinds](const DLPItem& file) { return kinds.value(&file); };
        std::stable_sort(item.child.begin(), item.child.end(), [&](const DLPItemRef& a, const DLPItemRef& b) {
            return kindComesBefore(*a, *b, ascending, kindOf);
        });
    } else {
        std::stable_sort(item.child.begin(), item.child.end(), [&](const DLPItemRef& a, const DLPItemRef& b) {
            return itemComesBefore(*a, *b, key, ascending);
        });
    }
    // From here down descentKey serves as both keys, so `key` orders the top level alone.
    for (const DLPItemRef& child : item.child)
        sortItemTree(*child, descentKey, descentKey, ascending);
}

QList<BKHShare> sortShares(const QList<BKHShare>& shares)
{
    QList<BKHShare> sorted = shares;
    std::stable_sort(sorted.begin(), sorted.end(), [](const BKHShare& a, const BKHShare& b) {
        return compareNatural(shareSortPath(a), shareSortPath(b)) < 0;
    });
    return sorted;
}

QList<DLPItemRef> filterItems(const QList<DLPItemRef>& items, const QString& text)
{
    // Compared in composed form, so that "é" matches whether typed or listed decomposed.
    const QString needle = text.toLower().normalized(QString::NormalizationForm_C);
    QList<DLPItemRef> result;
    for (const DLPItemRef& item : items) {
        if (item->Name.toLower().normalized(QString::NormalizationForm_C).contains(needle))
            result.append(item);
    }
    return result;
}

// A linear scan, which makes firstUnmatched cost up to a.size() times b.size() comparisons.
std::optional<qsizetype> indexOfMatch(const QList<DLPItemRef>& items, const DLPItem& item)
{
    const size_t hash = item.hashValue();
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (items.at(i)->hashValue() == hash)
            return i;
    }
    return std::nullopt;
}

std::optional<qsizetype> firstUnmatched(const QList<DLPItemRef>& a, const QList<DLPItemRef>& b)
{
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (!indexOfMatch(b, *a.at(i)))
            return i;
    }
    return std::nullopt;
}

QList<DLPItemRef> mergeItems(const QList<DLPItemRef>& held, const QList<DLPItemRef>& fresh)
{
    QSet<size_t> freshHashes;
    for (const DLPItemRef& item : fresh)
        freshHashes.insert(item->hashValue());
    // The hashes found in both lists. Held A, B, C with fresh B, D, A2 (A changed) keeps B and
    // gives B, D, A2.
    QSet<size_t> keptHashes;
    for (const DLPItemRef& item : held) {
        if (freshHashes.contains(item->hashValue()))
            keptHashes.insert(item->hashValue());
    }

    QList<DLPItemRef> result;
    for (const DLPItemRef& item : held) {
        if (keptHashes.contains(item->hashValue()))
            result.append(item);
    }
    for (const DLPItemRef& item : fresh) {
        if (!keptHashes.contains(item->hashValue()))
            result.append(item);
    }
    return result;
}
