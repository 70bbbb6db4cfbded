#include "io/StandardOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "io/FileError.h"

namespace tamrel {

void occupyClosedStandardDescriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open() takes the lowest free number, which is this one: the lower ones are open.
            const int taken = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
            if (taken >= 0 && taken != fd) {
                ::close(taken);
            }
        }
    }
}

void finishStandardOutput() {
    // std::cout writes through stdio's stdout, whose error flag stays set after any failed
    // write; a final flush that fails names the reason.
    std::cout.flush();
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int reason = errno;
    if (flushed && !std::ferror(stdout) && std::cout) {
        return;
    }
    throw FileError("standard output",
                    reason != 0 ? std::string("cannot write (") + std::strerror(reason) + ")"
                                : std::string("cannot write"));
}

}  // namespace tamrel
