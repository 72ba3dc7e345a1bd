#include "launcher/AppDelegate.h"
#include "platform/core/CommandLine.h"

#include <QCoreApplication>


int main(int argc, char* argv[])
{
    if (platform::answerInfoOptions(argc, argv, "BKHLauncher",
                                    "Usage: BKHLauncher\n"
                                    "Started at log-in: starts Brackenhold unless it runs, and quits once it has started."))
        return 0;
    QCoreApplication app(argc, argv);
    launcher::AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    app.exec();
    return 0;
}
