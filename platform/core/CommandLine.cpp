#include "platform/core/CommandLine.h"

#include <cstdio>
#include <cstring>

namespace platform {

bool answerInfoOptions(int argc, char* argv[], const char* program, const char* help)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s (build %s)\n", program, BKH_VERSION, BKH_BUILD_NUMBER);
            return true;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("%s\n  --version  Prints the version and quits.\n  --help     Prints this text and quits.\n", help);
            return true;
        }
    }
    return false;
}

} // namespace platform
