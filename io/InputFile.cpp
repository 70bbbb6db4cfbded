/*
 * Opens a regular file for binary reading through a 64 KiB buffer, and keeps a refusal or a failed
 * open as a message instead of throwing.
 */
#include "io/InputFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tamrel {

InputFile::InputFile(const std::string& path, const std::string& what) : buffer(1 << 16) {
    struct stat status {};
    // A failed stat is passed over here, so that open() below reports the reason.
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        failure = S_ISDIR(status.st_mode) ? "is a directory, not " + what : "is not a regular file";
        return;
    }
    file.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    errno = 0;
    file.open(path, std::ios::binary);
    if (!file.is_open()) {
        const int error = errno != 0 ? errno : ENOENT;
        failure = std::string("cannot open (") + std::strerror(error) + ")";
    }
}

}  // namespace tamrel
