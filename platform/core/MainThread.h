#pragma once

#include <functional>

namespace platform {

/// True on the thread that runs the application object's event loop (the process's
/// first thread when there is no application object).
bool isMainThread();

/// Runs fn later on the main thread's event loop, in posting order. Without an
/// application object there is no main loop, and fn runs at once on the caller's thread.
void postToMain(std::function<void()> fn);

/// Runs fn on the main thread and returns after it has run; runs inline when already
/// on the main thread. The main thread must be running its event loop.
void runOnMainAndWait(std::function<void()> fn);

} // namespace platform
