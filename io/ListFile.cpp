/*
 * Reads a whole list in the constructor, one entry per line, and throws FileError when the path,
 * the total size or a line is unacceptable. Bytes are gathered into lines across reads, and blank
 * lines and comments are dropped. The lookups at the end use only the path and directory prefix
 * stored then.
 */
#include "io/ListFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io/FileError.h"

namespace tamrel {

namespace {

// Refuses what cannot hold a list: reading a device may never end or may do something, and a
// directory or socket is no text.
void refuseWhatIsNoList(const std::string& path, const struct stat& status) {
    // Regular files and FIFOs match none of these, so a list can also come through a pipe.
    const char* kind = S_ISDIR(status.st_mode)    ? "a directory"
                       : S_ISCHR(status.st_mode)  ? "a character device"
                       : S_ISBLK(status.st_mode)  ? "a block device"
                       : S_ISSOCK(status.st_mode) ? "a socket"
                                                  : nullptr;
    if (kind != nullptr) {
        throw FileError(path, std::string("is ") + kind + ", not a list");
    }
}

// Reads errno, so call it before anything else can change it.
std::string problem(const char* what) {
    return std::string(what) + " (" + std::strerror(errno) + ")";
}

}  // namespace

ListFile::ListFile(std::string listPath) : path(std::move(listPath)) {
    // Checked before opening, since opening a device can itself do something, and again on
    // what was opened, in case the name was replaced in between.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        refuseWhatIsNoList(path, status);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw FileError(path, problem("cannot open the list"));
    }
    // Closes the descriptor on each way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &status) != 0) {
        throw FileError(path, problem("cannot read the list"));
    }
    refuseWhatIsNoList(path, status);
    // "lists/a.txt" gives the base "lists/", while "a.txt" gives an empty one. A pipe also leaves
    // it empty, so its relative entries stay relative to the working directory.
    if (S_ISREG(status.st_mode)) {
        const auto slash = path.rfind('/');
        base = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    }

    std::string line;
    int number = 1;
    std::size_t total = 0;
    const auto finish = [&] {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // A byte-order mark, which some editors put at the start of a text file.
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) {
            line.erase(0, 3);
        }
        if (!line.empty() && line[0] != '#') {
            lines.push_back({number, line});
        }
        line.clear();
        ++number;
    };
    char chunk[1 << 16];
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileError(path, problem("cannot read the list"));
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
        // Counted while reading, since a pipe has no size to check beforehand.
        if (total > maxBytes) {
            throw FileError(path, "is longer than " + std::to_string(maxBytes >> 20) +
                                      " MiB, too long for a list");
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
                finish();
                continue;
            }
            // Tested before appending, so a line of exactly maxLineBytes passes; a trailing '\r'
            // counts towards it.
            if (line.size() == maxLineBytes) {
                throw FileError(path + ":" + std::to_string(number),
                                "line is longer than " + std::to_string(maxLineBytes) +
                                    " bytes, too long for a list's entry");
            }
            line.push_back(chunk[i]);
        }
    }
    // The last line may lack a newline.
    if (!line.empty()) {
        finish();
    }
}

std::string ListFile::pathOf(const std::string& entry) const {
    // An empty entry stays empty instead of becoming the list's directory.
    if (entry.empty() || entry[0] == '/') {
        return entry;
    }
    return base + entry;
}

std::string ListFile::where(const Line& line) const {
    return path + ":" + std::to_string(line.number);
}

}  // namespace tamrel
