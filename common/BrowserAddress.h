#pragma once

#include <QUrl>

/// Whether an address that came from the server may be handed to the browser: https, or plain
/// http to a loopback address (a local test server) or to the server origin the user confirmed.
/// Anything else is logged, without its query, and refused; callers open nothing then.
bool mayOpenInBrowser(const QUrl& url);
