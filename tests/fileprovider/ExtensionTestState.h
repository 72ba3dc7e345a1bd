#pragma once

#include "common/BKHCache.h"
#include "fileprovider/ExtensionState.h"

/// Each test starts with no items or answers a test before left in the extension's caches.
inline void resetExtensionState()
{
    ExtensionState::instance().reset();
    for (const QString& key : sharedCache().keys())
        sharedCache().removeObject(key);
}
