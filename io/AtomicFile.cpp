#include "io/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io/FileError.h"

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

AtomicFile::AtomicFile(std::string target) : path(std::move(target)), out(nullptr) {
    // The temporary file lives beside the target so that the final rename stays on one
    // file system; mkstemp picks a name that no other writer holds.
    std::string name = path + ".tmp.XXXXXX";
    fd = ::mkstemp(name.data());
    if (fd < 0) {
        throw FileError(path, "cannot create file (" + reason(errno) + ")");
    }
    temporaryPath = name;
    buffer = std::make_unique<Buffer>(fd);
    out.rdbuf(buffer.get());
}

AtomicFile::~AtomicFile() {
    if (!committed) {
        discard();
    }
}

void AtomicFile::discard() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (!temporaryPath.empty()) {
        ::unlink(temporaryPath.c_str());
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
    // mkstemp creates the file private to its owner; give it the mode of an ordinary new file.
    if (::fchmod(fd, defaultFileMode()) != 0) {
        fail("cannot set the file mode", errno);
    }
    if (::fsync(fd) != 0) {
        fail("cannot write", errno);
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) {
        fail("cannot write", errno);
    }
    if (::rename(temporaryPath.c_str(), path.c_str()) != 0) {
        fail("cannot replace the file", errno);
    }
    temporaryPath.clear();
    committed = true;
    // Make the rename itself durable; a directory that cannot be synced loses nothing written.
    const int directory = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
}

void AtomicFile::write(const std::string& path, const std::vector<unsigned char>& bytes) {
    AtomicFile file(path);
    file.stream().write(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<std::streamsize>(bytes.size()));
    file.commit();
}

}  // namespace tamrel
