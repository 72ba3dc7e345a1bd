/*
 * Turns a content version, with an optional size, marks and a flag, into one separated text and
 * back, and tells whether a server item matches it. read() and text() share the separator and the
 * tags, so their formats must change together. heldBy() tries the marks through carriesOurMark()
 * before the version itself.
 */
#include "platform/fileprovider/RemovableVersion.h"

namespace fp {

namespace {
// A content version is the extension's text of a date: it holds no control character.
constexpr char separator = '\x1f';
const QByteArray sizeTag = QByteArrayLiteral("size=");
const QByteArray markTag = QByteArrayLiteral("mark=");
const QByteArray anyTag = QByteArrayLiteral("any");
} // namespace

// Size and whole second must both match one mark. An item without a date matches none; one without
// a size counts as 0 bytes.
bool carriesOurMark(const Item& server, const QList<WriteBackJournal::Mark>& marks)
{
    const auto date = server.contentModificationDate();
    return date && marks.contains(WriteBackJournal::Mark{server.documentSize().value_or(0), date->toSecsSinceEpoch()});
}

RemovableVersion RemovableVersion::read(const QByteArray& text)
{
    const QList<QByteArray> parts = text.split(separator);
    RemovableVersion read;
    read.version = parts.value(0);
    // Parts with an unknown tag are passed over, and the order of the tagged ones matters only
    // among marks.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray& part = parts.at(i);
        if (part.startsWith(sizeTag)) {
            read.size = part.mid(sizeTag.size()).toULongLong();
        } else if (part.startsWith(markTag)) {
            const QList<QByteArray> mark = part.mid(markTag.size()).split(':');
            read.marks.append({mark.value(0).toULongLong(), mark.value(1).toLongLong()});
        } else if (part == anyTag) {
            read.whatever = true;
        }
    }
    return read;
}

QByteArray RemovableVersion::text() const
{
    if (version.isEmpty() && marks.isEmpty())
        return {};
    QByteArray text = version;
    // A size is written only beside a version. Version v, size 5 and a mark of 7 bytes at second
    // 100 give v, size=5 and mark=7:100, joined by the separator.
    if (size && !version.isEmpty())
        text += separator + sizeTag + QByteArray::number(*size);
    for (const WriteBackJournal::Mark& mark : marks)
        text += separator + markTag + QByteArray::number(mark.size) + ':' + QByteArray::number(mark.modified);
    if (whatever)
        text += separator + anyTag;
    return text;
}

bool RemovableVersion::heldBy(const Item& server) const
{
    if (any())
        return true;
    if (server.isFolder())
        return false;
    if (carriesOurMark(server, marks))
        return true;
    // An empty version matches nothing here, not even an item whose own is empty. The size is
    // compared only when one was recorded.
    return !version.isEmpty() && server.itemVersion().contentVersion == version
           && (!size || server.documentSize().value_or(0) == *size);
}

} // namespace fp
