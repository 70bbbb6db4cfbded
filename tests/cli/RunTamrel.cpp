/*
 * Starts a program in a child process with fork and exec, gathers what it writes through two
 * pipes, and reports how it ended. The runTamrel overloads put the program's path in front of the
 * arguments and end, like the shorter runCommand, in the runCommand that takes RunOptions, where
 * the work is done. There the parent alternates between polling the pipes and checking the
 * deadline until both streams end or time runs out, then decodes the child's wait status. System
 * calls that fail in the parent become exceptions, while a failed setup in the child shows only as
 * an exit code.
 */
#include "cli/RunTamrel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#ifndef TAMREL_EXECUTABLE
#error "TAMREL_EXECUTABLE must name the built tamrel program"
#endif

namespace tamrel::test {

namespace {

// Reads errno, so call it straight after the call that failed, before anything else can overwrite
// it.
[[noreturn]] void failSystem(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    // -1 means that nothing is held, which makes reset harmless to repeat. The destructor closes
    // the number, so a copy would close it a second time; pass this by reference.
    int fd = -1;
    ~Descriptor() { reset(); }
    void reset() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

// Both ends must be empty on entry, since their numbers are overwritten without being closed.
void makePipe(Descriptor& readEnd, Descriptor& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        failSystem("pipe2");
    }
    readEnd.fd = fds[0];
    writeEnd.fd = fds[1];
}

}  // namespace

std::string encodeImage(const std::string& extension, const cv::Mat& image) {
    std::vector<unsigned char> bytes;
    if (!cv::imencode(extension, image, bytes)) {
        throw std::runtime_error("cannot encode a test image as " + extension);
    }
    return std::string(bytes.begin(), bytes.end());
}

const char* tamrelPath() {
    return TAMREL_EXECUTABLE;
}

RunResult runTamrel(const std::string& workingDirectory, const std::vector<std::string>& arguments,
                    const RunOptions& options) {
    std::vector<std::string> command = {tamrelPath()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runCommand(workingDirectory, command, options);
}

RunResult runTamrel(const std::string& workingDirectory, const std::vector<std::string>& arguments,
                    int timeoutSeconds, long fileSizeLimit) {
    RunOptions options;
    options.timeoutSeconds = timeoutSeconds;
    options.fileSizeLimit = fileSizeLimit;
    return runTamrel(workingDirectory, arguments, options);
}

RunResult runCommand(const std::string& workingDirectory, const std::vector<std::string>& command,
                     int timeoutSeconds, long fileSizeLimit) {
    RunOptions options;
    options.timeoutSeconds = timeoutSeconds;
    options.fileSizeLimit = fileSizeLimit;
    return runCommand(workingDirectory, command, options);
}

RunResult runCommand(const std::string& workingDirectory, const std::vector<std::string>& command,
                     const RunOptions& options) {
    // Everything the child needs is prepared before fork: after it, the child only calls
    // functions that are safe there.
    std::vector<std::string> words = command;
    // argv points into the strings of `words`, so `words` must not change from here until exec.
    // `environment` likewise gets its last entry before envp takes pointers into it.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    Descriptor outRead;
    Descriptor outWrite;
    Descriptor errRead;
    Descriptor errWrite;
    makePipe(outRead, outWrite);
    makePipe(errRead, errWrite);
    Descriptor input;
    input.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input.fd < 0) {
        failSystem("open /dev/null");
    }

    const pid_t child = ::fork();
    if (child < 0) {
        failSystem("fork");
    }
    // Each path through this branch ends in exec or _exit, so the child never returns into the
    // test or runs its destructors. The caller sees 126 when setup fails and 127 when exec does.
    if (child == 0) {
        // dup2 clears close-on-exec on the copies, so only these three reach the program.
        if (::chdir(workingDirectory.c_str()) != 0 || ::dup2(input.fd, STDIN_FILENO) < 0 ||
            ::dup2(outWrite.fd, STDOUT_FILENO) < 0 || ::dup2(errWrite.fd, STDERR_FILENO) < 0) {
            ::_exit(126);
        }
        // The program starts as from a shell: signals at their default actions, none blocked.
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
            // Exec resets caught signals to their defaults but keeps ignored ones ignored, and
            // keeps the blocked mask too, so both are set here.
            if (::signal(signal, SIG_DFL) == SIG_ERR) {
                ::_exit(126);
            }
        }
        sigset_t none;
        sigemptyset(&none);
        if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
            ::_exit(126);
        }
        // A negative value leaves the inherited limit alone. Otherwise the soft and hard limits
        // are both set.
        const auto limit = [](int resource, long bytes) {
            const rlimit value{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
            return bytes < 0 || ::setrlimit(resource, &value) == 0;
        };
        if (!limit(RLIMIT_FSIZE, options.fileSizeLimit) ||
            !limit(RLIMIT_AS, options.addressSpaceLimit)) {
            ::_exit(126);
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent must give up its write ends: a pipe reports end of file only when no writer is
    // left, so the loop below would otherwise run until the deadline.
    outWrite.reset();
    errWrite.reset();
    input.reset();

    RunResult result;
    int status = 0;
    // Set once waitpid has collected the child's end; waiting for it again would fail, so both
    // later waits check this.
    bool reaped = false;
    // Stops are seen by asking for the child's state between reads, so reads wait briefly.
    const int pollMilliseconds = options.whileStopped ? 10 : 1000;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    struct Stream {
        Descriptor* from;
        std::string* into;
    } streams[] = {{&outRead, &result.out}, {&errRead, &result.err}};
    while (outRead.fd >= 0 || errRead.fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            // Output read so far is kept, and the wait below still collects the killed child.
            result.timedOut = true;
            ::kill(child, SIGKILL);
            break;
        }
        if (options.whileStopped && !reaped) {
            // WNOHANG returns 0 at once when nothing has changed, and WUNTRACED reports stops as
            // well as the end.
            const pid_t changed = ::waitpid(child, &status, WNOHANG | WUNTRACED);
            if (changed == child && WIFSTOPPED(status)) {
                options.whileStopped(child);
                ::kill(child, SIGCONT);
            } else if (changed == child) {
                reaped = true;
            }
        }
        pollfd watched[2];
        nfds_t count = 0;
        for (const Stream& stream : streams) {
            if (stream.from->fd >= 0) {
                // Closed streams are left out, so `count` is 1 or 2 here.
                watched[count++] = pollfd{stream.from->fd, POLLIN, 0};
            }
        }
        const int ready =
            ::poll(watched, count, static_cast<int>(std::min<long long>(left, pollMilliseconds)));
        if (ready < 0 && errno != EINTR) {
            failSystem("poll");
        }
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            // Any event counts, not only POLLIN: a hangup without data must reach read, which then
            // returns 0 and closes the stream.
            if (watched[i].revents == 0) {
                continue;
            }
            for (const Stream& stream : streams) {
                if (stream.from->fd != watched[i].fd) {
                    continue;
                }
                char chunk[4096];
                // One read per round is enough, as poll reports leftover data again: 10000 waiting
                // bytes take at least three rounds.
                const ssize_t got = ::read(stream.from->fd, chunk, sizeof chunk);
                if (got > 0) {
                    stream.into->append(chunk, static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    // End of file and real errors both end the stream; an interrupted read leaves
                    // it open for the next round.
                    stream.from->reset();
                }
            }
        }
    }

    while (!reaped && ::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            failSystem("waitpid");
        }
    }
    // Only one of the two fields is set; the other keeps its default, -1 for exitCode or 0 for
    // signal.
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\n\nb" gives "a", "" and "b". For "a\n", start reaches the size after the first line, so
    // no empty line follows, and empty text gives no lines.
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace tamrel::test
