// What the listings are asked from the FUSE side: names allowed, entries found, signals applied.
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/ItemPaths.h"
#include "platform/core/WindowsNames.h"
#include "platform/core/Log.h"

#include <QSet>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unistd.h>

namespace fp {

using namespace std::chrono;

int FuseHost::newNameError(const QString& name)
{
    if (size_t(name.toUtf8().size()) > nameMax)
        return ENAMETOOLONG;
    return ListingStore::isShowableName(name) && isWindowsFileName(name) ? 0 : EINVAL;
}

ItemPtr FuseHost::shownEntry(const ItemIdentifier& folder, const QString& name, const Request& request, int* error,
                             quint64 folderIno, bool ownListingAnswers)
{
    if (!m_connected.load()) {
        *error = EIO;
        return nullptr;
    }
    m_folderUse.listed(folder);
    ItemIdentifier at = folder;
    bool old = false;
    if ((*error = folderIno ? loadFolderForProgram(folderIno, &at, request, 0, &old)
                            : ownListingAnswers && answersFromOwnListing(at, request) ? 0
                                                                                      : loadForProgram(at, request, 0, &old)))
        return nullptr;
    ItemPtr item = m_listings.find(at, name);
    // A program working on what an old folder holds (rm -rf, git checkout) walks the tree below it next:
    // those listings are read meanwhile. One making a new name there (cp -r into a new folder beside a
    // large tree) reads none of them.
    if (item && old)
        readAhead(at, request, 3);
    return item;
}

bool FuseHost::answersFromOwnListing(const ItemIdentifier& folder, const Request& request)
{
    // A folder the drive made holds what the server confirmed of our own changes: the program takes it
    // while the server's listing is read behind it (a colleague's file there shows once that is in).
    switch (m_listings.answerOwnListing(folder)) {
    case ListingStore::OwnListing::answerAndRefresh: {
        // Read once the programs pause, within another window: one walking the tree (git status) does
        // not wait for a CPU behind reads that can wait, and one removing it (rm -rf) has removed it by then.
        const auto latest = steady_clock::now() + m_listings.listingLifetime();
        m_readBehind.post([this, folder, request, latest] {
            waitForProgramsPause(latest);
            if (m_mounted.load() && m_listings.shownItem(folder))
                m_listings.load(folder, request, true);
            m_listings.refreshedBehind(folder);
        });
        return true;
    }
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
    if (!error && stale)
        readAhead(folder, request, depth);
    if (old)
        *old = !error && stale;
    return error;
}

void FuseHost::readAhead(const ItemIdentifier& folder, const Request& request, int depth)
{
    // Only below a listing just read: one the server did not answer for (what was known answered)
    // leads to no requests for the folders below it while the server is silent.
    if (depth <= 0 || !m_mounted.load() || !m_connected.load() || m_serverSilent.load() || !m_listings.isFresh(folder))
        return;
    for (const ItemIdentifier& below : m_listings.staleSubfolders(folder))
        m_readAhead.post([this, below, request, depth] {
            // Left at an unmount: what waits would hold it up a request each.
            if (!m_mounted.load())
                return;
            if (!m_listings.isFresh(below))
                m_listings.load(below, request, true);
            readAhead(below, request, depth - 1);
        });
}

void FuseHost::waitForProgramsPause(steady_clock::time_point latest) const
{
    for (;;) {
        const steady_clock::time_point last{nanoseconds(m_lastRequestNs.load(std::memory_order_relaxed))};
        const auto until = std::min(last + m_programsPause, latest);
        if (!m_mounted.load() || steady_clock::now() >= until)
            return;
        std::this_thread::sleep_until(until);
    }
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
