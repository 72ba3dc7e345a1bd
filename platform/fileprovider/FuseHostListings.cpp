// What the listings are asked from the FUSE side: names allowed, entries found, signals applied.
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/ItemPaths.h"
#include "platform/core/WindowsNames.h"
#include "platform/core/Log.h"

#include <QSet>

#include <cerrno>
#include <unistd.h>

namespace fp {

int FuseHost::newNameError(const QString& name)
{
    if (size_t(name.toUtf8().size()) > nameMax)
        return ENAMETOOLONG;
    return ListingStore::isShowableName(name) && isWindowsFileName(name) ? 0 : EINVAL;
}

ItemPtr FuseHost::shownEntry(const ItemIdentifier& folder, const QString& name, const Request& request, int* error,
                             quint64 folderIno)
{
    if (!m_connected.load()) {
        *error = EIO;
        return nullptr;
    }
    m_folderUse.listed(folder);
    ItemIdentifier at = folder;
    if ((*error = folderIno ? loadFolderForProgram(folderIno, &at, request, 0) : loadForProgram(at, request, 0)))
        return nullptr;
    ItemPtr item = m_listings.find(at, name);
    // A program entering a folder it read a while ago walks it next (git status, git checkout): what is
    // below is read meanwhile. Its siblings are not (cp -r into a new folder beside a large tree), nor is
    // a share a program merely passes through (what it opens there may be known without asking).
    if (item && item->isFolder() && at != rootContainer && m_listings.isStaleListed(item->itemIdentifier()))
        readAheadInto(item->itemIdentifier(), request, 3);
    return item;
}

bool FuseHost::answersFromOwnListing(const ItemIdentifier& folder, const Request& request)
{
    // A folder the drive made holds what the server confirmed of our own changes: the program takes it
    // while the server's listing is read behind it (a colleague's file there shows once that is in).
    switch (m_listings.answerOwnListing(folder)) {
    case ListingStore::OwnListing::answerAndRefresh:
        m_readAhead.post([this, folder, request] {
            if (m_mounted.load())
                m_listings.load(folder, request, true);
            m_listings.refreshedBehind(folder);
        });
        return true;
    case ListingStore::OwnListing::answer:
        return true;
    case ListingStore::OwnListing::wait:
        break;
    }
    return false;
}

int FuseHost::loadFolderForProgram(quint64 ino, ItemIdentifier* folder, const Request& request, int depth, bool* old)
{
    if (answersFromOwnListing(*folder, request))
        return 0;
    int error = loadForProgram(*folder, request, depth, old);
    for (int again = 0; error == ESTALE && again < 8; ++again) {
        std::optional<ItemIdentifier> now;
        {
            // The listings and the nodes move in one step.
            std::shared_lock moving(m_pathsMoving);
            now = m_nodes.currentIdentifier(ino);
        }
        if (!now)
            return ENOENT;
        *folder = *now;
        error = loadForProgram(*folder, request, depth, old);
    }
    return error;
}

int FuseHost::loadForProgram(const ItemIdentifier& folder, const Request& request, int depth, bool* old)
{
    const bool stale = !m_listings.isFresh(folder);
    const int error = m_listings.load(folder, request);
    // A program that waited for one old listing is walking a tree it read a while ago (rm -rf, git
    // checkout): those below are read while it works here. Each is listed as when the program asks.
    if (!error && stale) {
        readAhead(folder, request, depth);
        if (old)
            *old = true;
    }
    return error;
}

void FuseHost::readAhead(const ItemIdentifier& folder, const Request& request, int depth)
{
    // Only below a listing just read: one the server did not answer for (what was known answered)
    // leads to no requests for the folders below it while the server is silent.
    if (depth <= 0 || !m_mounted.load() || !m_connected.load() || m_serverSilent.load() || !m_listings.isFresh(folder))
        return;
    for (const ItemIdentifier& below : m_listings.staleSubfolders(folder))
        readAheadInto(below, request, depth);
}

void FuseHost::readAheadInto(const ItemIdentifier& folder, const Request& request, int depth)
{
    if (depth <= 0 || !m_mounted.load() || !m_connected.load() || m_serverSilent.load())
        return;
    m_readAhead.post([this, folder, request, depth] {
        // Left at an unmount: what waits would hold it up a request each.
        if (!m_mounted.load())
            return;
        if (!m_listings.isFresh(folder))
            m_listings.load(folder, request, true);
        readAhead(folder, request, depth - 1);
    });
}

Error FuseHost::heard(const Error& failure)
{
    // Whatever kept the listings from being read (a listing's failure says little of its kind) keeps
    // them from being let go.
    m_serverSilent = true;
    return failure;
}

std::optional<Error> FuseHost::signalEnumerator(const ItemIdentifier& container)
{
    if (!m_mounted.load())
        return Error::posix(ENODEV);
    if (!m_connected.load())
        return Error::posix(EIO);
    const Request request = Request::forProcess(getpid());
    const quint64 since = m_listings.epoch();
    if (container == rootContainer) {
        Error error;
        const EnumeratorPtr enumerator = m_extension->enumerator(rootContainer, request, &error);
        if (!enumerator)
            return heard(error);
        const ListingResult result = calls::allItems(enumerator, m_options.requestTimeout);
        if (result.error)
            return heard(*result.error);
        QSet<ItemIdentifier> fresh;
        for (const ItemPtr& item : result.items)
            fresh.insert(item->itemIdentifier());
        QList<ItemIdentifier> deleted;
        for (const ItemIdentifier& shown : m_listings.listedIdentifiers(rootContainer))
            if (!fresh.contains(shown))
                deleted.append(shown);
        m_listings.apply(result.items, deleted, since);
        m_listings.setEnumerator(rootContainer, enumerator);
        m_invalidations.flush(m_options.requestTimeout);
        m_serverSilent = false;
        m_listings.serverAnswered();
        m_writeBack.serverAnswers();
        m_changes.serverAnswers();
        return std::nullopt;
    }
    EnumeratorPtr enumerator;
    if (container == workingSet) {
        // Saves that failed before are tried again; the folders in use are where the waiting renames put them.
        retryWriteBacksNow();
        settleRenames(rootContainer);
        // Only the folders still in use are listed again.
        releaseIdleFolders();
        Error error;
        enumerator = m_extension->enumerator(workingSet, request, &error);
        if (!enumerator)
            return heard(error);
    } else {
        enumerator = m_listings.enumeratorOf(container);
    }
    if (!enumerator)
        return std::nullopt; // nothing shown of it yet
    const ChangesResult changes = calls::changes(enumerator, m_options.requestTimeout);
    if (changes.error)
        return heard(*changes.error);
    m_listings.apply(changes.updated, changes.deleted, since);
    m_invalidations.flush(m_options.requestTimeout);
    // The working set's changes end without an error whether its folders could be read or not.
    if (container != workingSet) {
        m_serverSilent = false;
        m_listings.serverAnswered();
    }
    // The server answers again: saves that waited out an outage go now.
    if (container == workingSet) {
        m_writeBack.serverAnswers();
        m_changes.serverAnswers();
    }
    return std::nullopt;
}

} // namespace fp
