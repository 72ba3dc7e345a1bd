#include "launcher/AppDelegate.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::puts("Usage: BKHLauncher\n"
                      "Started at log-in: starts Brackenhold unless it runs, and quits once it has started.");
            return 0;
        }
    }
    QCoreApplication app(argc, argv);
    launcher::AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    app.exec();
    return 0;
}
