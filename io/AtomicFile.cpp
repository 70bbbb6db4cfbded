#include "io/AtomicFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "io/FileError.h"
#include "io/TemporaryNames.h"

namespace tamrel {

namespace {

constexpr std::size_t bufferBytes = 1 << 16;

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string reason(int errorNumber) {
    return std::strerror(errorNumber);
}

// The mode that a newly created file would get: 0666 less the process's umask.
mode_t defaultFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The file that writing `path` replaces: `path` itself, or where its chain of symbolic links
// leads, so that writing through a link replaces the file the link names and keeps the link.
// A link that leads nowhere yet leads to the file it would create. Resolution stops after 40
// links, as the system's own does, and then writes `path` itself.
std::string resolvedTarget(const std::string& path) {
    std::string at = path;
    for (int links = 0; links < 40; ++links) {
        struct stat status {};
        if (::lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return at;
        }
        std::string text(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 256) + 1,
                         '\0');
        const ssize_t length = ::readlink(at.c_str(), text.data(), text.size());
        if (length < 0 || static_cast<std::size_t>(length) >= text.size()) {
            return at;
        }
        text.resize(static_cast<std::size_t>(length));
        if (text.empty() || text[0] == '/') {
            at = text;
        } else {
            const auto slash = at.rfind('/');
            at = slash == std::string::npos ? text : at.substr(0, slash + 1) + text;
        }
    }
    return path;
}

// The test hooks that AtomicFile.h describes.
bool namedTemporaryForced() {
    return std::getenv("TAMREL_TEST_NAMED_TEMPORARY") != nullptr;
}

void stopWhenAsked(const std::string& path) {
    const char* stopAt = std::getenv("TAMREL_TEST_STOP_WRITING");
    if (stopAt != nullptr && path == stopAt) {
        ::raise(SIGSTOP);
    }
}

// Blocks SIGINT, SIGTERM and SIGHUP in this thread while it lives, so that their handlers see
// a temporary file and its record in TemporaryNames come and go together. A signal that
// arrives meanwhile is delivered when the block ends.
class SignalsHeld {
  public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&held, signal);
        }
        ::pthread_sigmask(SIG_BLOCK, &held, &previous);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t previous;
};

// Six random letters and digits for a temporary name.
std::string randomSuffix() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char noise[6] = {};
    if (::getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) {
        // Without the kernel's randomness, the time and the process tell runs apart; a name
        // that is taken all the same is only tried again.
        const auto mixed = static_cast<unsigned long long>(
            std::chrono::steady_clock::now().time_since_epoch().count() ^
            (static_cast<unsigned long long>(::getpid()) << 32));
        for (std::size_t i = 0; i < sizeof noise; ++i) {
            noise[i] = static_cast<unsigned char>(mixed >> (8 * i));
        }
    }
    std::string suffix;
    for (const unsigned char byte : noise) {
        suffix += alphabet[byte % (sizeof alphabet - 1)];
    }
    return suffix;
}

// An unnamed file in `directory`, open for reading and writing, that commit() can link in; -1
// where there is none to be had: the file system does not support O_TMPFILE, or there is no
// /proc to link it through, or the tests ask for a named temporary.
int openUnnamed(const std::string& directory) {
    if (namedTemporaryForced() || ::access("/proc/self/fd", X_OK) != 0) {
        return -1;
    }
    return ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

}  // namespace

AtomicFile::Buffer::Buffer(int fd) : fd(fd), space(bufferBytes) {
    setp(space.data(), space.data() + space.size());
}

bool AtomicFile::Buffer::writeAll(const char* data, std::size_t count) {
    while (count > 0 && errorNumber == 0) {
        const ssize_t written = ::write(fd, data, count);
        if (written < 0) {
            if (errno != EINTR) {
                errorNumber = errno;
            }
            continue;
        }
        data += written;
        count -= static_cast<std::size_t>(written);
    }
    return errorNumber == 0;
}

bool AtomicFile::Buffer::writeAt(std::uint64_t offset, const char* data, std::size_t count) {
    if (!drain()) {
        return false;
    }
    while (count > 0 && errorNumber == 0) {
        const ssize_t written = ::pwrite(fd, data, count, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno != EINTR) {
                errorNumber = errno;
            }
            continue;
        }
        data += written;
        offset += static_cast<std::uint64_t>(written);
        count -= static_cast<std::size_t>(written);
    }
    return errorNumber == 0;
}

bool AtomicFile::Buffer::drain() {
    const bool ok = writeAll(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(space.data(), space.data() + space.size());
    return ok;
}

AtomicFile::Buffer::int_type AtomicFile::Buffer::overflow(int_type ch) {
    if (!drain()) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

int AtomicFile::Buffer::sync() {
    return drain() ? 0 : -1;
}

std::streamsize AtomicFile::Buffer::xsputn(const char* data, std::streamsize count) {
    // Large pieces bypass the buffer; small ones are copied into it.
    if (count >= static_cast<std::streamsize>(space.size() / 2)) {
        if (!drain() || !writeAll(data, static_cast<std::size_t>(count))) {
            return 0;
        }
        return count;
    }
    return std::streambuf::xsputn(data, count);
}

AtomicFile::AtomicFile(std::string target, AfterCommit afterCommit)
    : path(std::move(target)),
      replaced(resolvedTarget(path)),
      afterCommit(afterCommit),
      out(nullptr) {
    // The temporary file lives in the directory of the file it replaces, so that the final
    // rename stays on one file system.
    fd = openUnnamed(directoryOf(replaced));
    unnamed = fd >= 0;
    if (!unnamed) {
        createNamedTemporary();
    }
    buffer = std::make_unique<Buffer>(fd);
    out.rdbuf(buffer.get());
}

bool AtomicFile::writeAt(std::uint64_t offset, const void* data, std::size_t count) {
    return buffer->writeAt(offset, static_cast<const char*>(data), count);
}

void AtomicFile::startWriteBack(std::uint64_t offset, std::uint64_t count) const {
    // What fails here is done by commit()'s sync all the same.
    ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(count),
                      SYNC_FILE_RANGE_WRITE);
}

void AtomicFile::releaseReplacedPages() const {
    // Without blocking on a FIFO, and only for a regular file.
    const int earlier = ::open(replaced.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (earlier < 0) {
        return;
    }
    struct stat status {};
    if (::fstat(earlier, &status) == 0 && S_ISREG(status.st_mode)) {
        ::posix_fadvise(earlier, 0, 0, POSIX_FADV_DONTNEED);
    }
    ::close(earlier);
}

bool AtomicFile::readAt(std::uint64_t offset, void* data, std::size_t count) const {
    auto* to = static_cast<char*>(data);
    while (count > 0) {
        const ssize_t got = ::pread(fd, to, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        to += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

void AtomicFile::createNamedTemporary() {
    // mkostemp picks a name that no other writer holds.
    std::string name = replaced + ".tmp.XXXXXX";
    const SignalsHeld held;
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        throw FileError(path, "cannot create file (" + reason(errno) + ")");
    }
    temporaryPath = name;
    temporarySlot = TemporaryNames::add(temporaryPath);
}

void AtomicFile::linkUnnamedTemporary() {
    // The complete file gets a fresh name of its own first: linkat cannot replace an existing
    // file, rename can, atomically.
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        const std::string name = replaced + ".tmp." + randomSuffix();
        const SignalsHeld held;
        bool linked =
            ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
        error = linked ? 0 : errno;
        if (!linked && error == ENOENT) {
            // Linking the descriptor itself needs a capability that a process may have.
            linked = ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
            error = linked ? 0 : error;
        }
        if (linked) {
            temporaryPath = name;
            temporarySlot = TemporaryNames::add(temporaryPath);
            return;
        }
    }
    fail("cannot create file", error);
}

AtomicFile::~AtomicFile() {
    if (!committed) {
        discard();
    } else if (fd >= 0) {
        ::close(fd);
    }
}

void AtomicFile::discard() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (!temporaryPath.empty()) {
        const SignalsHeld held;
        ::unlink(temporaryPath.c_str());
        TemporaryNames::remove(temporarySlot);
        temporarySlot = -1;
        temporaryPath.clear();
    }
}

void AtomicFile::fail(const std::string& action, int errorNumber) {
    discard();
    throw FileError(path, action + " (" + reason(errorNumber) + ")");
}

void AtomicFile::commit() {
    out.flush();
    if (!buffer->drain() || !out) {
        fail("cannot write", buffer->error() != 0 ? buffer->error() : EIO);
    }
    stopWhenAsked(path);
    // A file that replaces another keeps its mode, and its owner and group where this process
    // may give them (a private model stays private); a new one gets the mode of an ordinary new
    // file (mkostemp makes it private to its owner).
    struct stat earlier {};
    const bool replacing = ::stat(replaced.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode);
    if (replacing) {
        if (::fchown(fd, earlier.st_uid, earlier.st_gid) != 0) {
            // Another owner is beyond an ordinary user; the group may still be one of its own.
            [[maybe_unused]] const int ignored =
                ::fchown(fd, static_cast<uid_t>(-1), earlier.st_gid);
        }
    }
    if (::fchmod(fd, replacing ? (earlier.st_mode & 07777) : defaultFileMode()) != 0) {
        fail("cannot set the file mode", errno);
    }
    if (::fsync(fd) != 0) {
        fail("cannot write", errno);
    }
    if (unnamed) {
        linkUnnamedTemporary();
    }
    if (afterCommit == CloseOnCommit) {
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0) {
            fail("cannot write", errno);
        }
    }
    {
        const SignalsHeld held;
        if (::rename(temporaryPath.c_str(), replaced.c_str()) != 0) {
            fail("cannot replace the file", errno);
        }
        TemporaryNames::remove(temporarySlot);
        temporarySlot = -1;
        temporaryPath.clear();
    }
    committed = true;
    // Make the rename itself durable; a directory that cannot be synced loses nothing written.
    const int directory = ::open(directoryOf(replaced).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
}

std::string AtomicFile::readBack() const {
    if (!committed || fd < 0) {
        throw std::logic_error("AtomicFile::readBack() needs a committed file kept for reading");
    }
    // pread leaves the descriptor's offset alone and starts where it is told, at 0.
    std::string content;
    char chunk[1 << 16];
    while (true) {
        const ssize_t got = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(content.size()));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileError(path, "cannot read back (" + reason(errno) + ")");
        }
        if (got == 0) {
            return content;
        }
        content.append(chunk, static_cast<std::size_t>(got));
    }
}

void AtomicFile::write(const std::string& path, const std::vector<unsigned char>& bytes) {
    AtomicFile file(path);
    file.stream().write(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<std::streamsize>(bytes.size()));
    file.commit();
}

}  // namespace tamrel
