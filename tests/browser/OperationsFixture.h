#pragma once

// The window over the test server's shares, with the addresses it hands to the desktop recorded.

#include "BrowserFixture.h"

#include "tests/support/RecordingWorkspace.h"

/// Shows the share `path` ("/Sales") in the list view and waits for every listing.
inline bool showShare(DLPController& window, const QString& path)
{
    window.loadViewIfNeeded();
    if (!settle(window))
        return false;
    window.refreshTick();
    window.open(path, false);
    if (!QTest::qWaitFor([&] { return window.currentItem() && window.currentItem()->fullPath == path; }, 20000))
        return false;
    return settle(window);
}

/// Waits until the window's file operations have ended and their refreshes were answered.
inline bool settleOperations(DLPController& window)
{
    if (!QTest::qWaitFor([&] { return window.operationsInFlight() == 0; }, 30000))
        return false;
    return settle(window);
}

/// Enters the current folder's child folder `name` and waits for its listing.
inline bool enterFolder(DLPController& window, const QString& name)
{
    const DLPItemRef folder = childNamed(window.currentItem(), name);
    if (!folder)
        return false;
    window.enterItem(folder);
    return settle(window);
}
