#pragma once

/// SIGTERM, SIGINT and SIGHUP (the session ending, a kill) quit the application through its event
/// loop, so termination cleans up as a Quit from the menu does. Call once, after the application
/// object exists.
void quitOnTerminationSignals();
