#include "launcher/AppDelegate.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    launcher::AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    app.exec();
    return 0;
}
