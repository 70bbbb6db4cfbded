#pragma once

// Helpers for end-to-end tests that run the built tamrel program in a scratch directory.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "support/ScratchDir.h"

namespace tamrel::test {

// What one run of the program left behind.
struct RunResult {
    int exitCode = -1;  // the exit status, or -1 when the program did not exit normally
    int signal = 0;     // the signal that ended the program, or 0
    bool timedOut = false;
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
};

// How a run is set up beyond its arguments.
struct RunOptions {
    // A run that takes longer is killed.
    int timeoutSeconds = 120;
    // When non-negative, caps in bytes the size of any file the program writes (RLIMIT_FSIZE),
    // as `ulimit -f` does: SIGXFSZ keeps its default action, as a shell leaves it.
    long fileSizeLimit = -1;
    // When non-negative, caps in bytes the program's address space (RLIMIT_AS), so that an
    // allocation beyond it fails.
    long addressSpaceLimit = -1;
    // "NAME=value" entries added to the program's environment.
    std::vector<std::string> environment;
    // Called with the program's process id each time the program stops (SIGSTOP); the program
    // is continued (SIGCONT) once it returns. Whatever it signals the program is delivered
    // then.
    std::function<void(pid_t)> whileStopped;
};

// The encoded bytes of `image` in the format of `extension` (".png", ".jpg", ...).
std::string encodeImage(const std::string& extension, const cv::Mat& image);

// Runs the built tamrel program with `arguments` (not counting the program name) in
// `workingDirectory`, with standard input from /dev/null, and collects its standard output and
// standard error separately. The program starts with SIGINT, SIGTERM, SIGHUP, SIGPIPE and
// SIGXFSZ at their default actions and no signal blocked, whatever the test inherited.
RunResult runTamrel(const std::string& workingDirectory, const std::vector<std::string>& arguments,
                    const RunOptions& options);
RunResult runTamrel(const std::string& workingDirectory, const std::vector<std::string>& arguments,
                    int timeoutSeconds = 120, long fileSizeLimit = -1);

// Runs `command` (a program, found on PATH when it has no slash, and its arguments) in the same
// way as runTamrel.
RunResult runCommand(const std::string& workingDirectory, const std::vector<std::string>& command,
                     const RunOptions& options);
RunResult runCommand(const std::string& workingDirectory, const std::vector<std::string>& command,
                     int timeoutSeconds = 120, long fileSizeLimit = -1);

// The path of the built tamrel program.
const char* tamrelPath();

// `text` split at line ends; a last line without a line end counts as a line too.
std::vector<std::string> linesOf(const std::string& text);

}  // namespace tamrel::test
