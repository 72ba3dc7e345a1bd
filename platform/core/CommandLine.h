#pragma once

namespace platform {

/// Answers "--version" and "--help" (or "-h") on standard output before anything else runs, so
/// that neither needs a display or a bus, nor starts another program. True when one was answered:
/// the program then ends with status 0.
bool answerInfoOptions(int argc, char* argv[], const char* program, const char* help);

} // namespace platform
