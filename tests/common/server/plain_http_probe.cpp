// Another process, as the drive host is: sends one GET through the shared session and prints the
// outcome ("refused" or the status), so a test sees what that process allows.
#include "platform/core/network/HttpSession.h"

#include <QCoreApplication>
#include <QUrl>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    platform::HttpRequest request;
    request.url = QUrl(QString::fromLocal8Bit(argv[1]));
    const platform::HttpResponse reply = platform::HttpSession::shared().send(request);
    if (reply.error == platform::HttpError::InvalidRequest)
        std::printf("refused\n");
    else
        std::printf("%d\n", reply.status);
    return 0;
}
