#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace tamrel {

// Writes a file so that it appears complete or not at all: the content goes to a temporary file
// in the same directory, which commit() flushes, syncs and renames over the target. An earlier
// file of the same name is therefore never truncated or half overwritten, and a failed or
// abandoned write removes its temporary file.
class AtomicFile {
  public:
    // Creates the temporary file; throws FileError naming `path` when it cannot.
    explicit AtomicFile(std::string path);
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // The stream that fills the temporary file. Write errors surface in commit().
    std::ostream& stream() { return out; }

    // Finishes the file and moves it to its name; throws FileError naming the target and the
    // reason on any failure, after removing the temporary file.
    void commit();

    // Writes `bytes` as the whole content of `path`, atomically.
    static void write(const std::string& path, const std::vector<unsigned char>& bytes);

  private:
    // Buffered output to a file descriptor that remembers the first error.
    class Buffer : public std::streambuf {
      public:
        explicit Buffer(int fd);
        // Writes out what is buffered; false once any write failed.
        bool drain();
        int error() const { return errorNumber; }

      protected:
        int_type overflow(int_type ch) override;
        int sync() override;
        std::streamsize xsputn(const char* data, std::streamsize count) override;

      private:
        bool writeAll(const char* data, std::size_t count);

        int fd;
        int errorNumber = 0;
        std::vector<char> space;
    };

    [[noreturn]] void fail(const std::string& action, int errorNumber);
    void discard();

    std::string path;
    std::string temporaryPath;
    int fd = -1;
    std::unique_ptr<Buffer> buffer;
    std::ostream out;
    bool committed = false;
};

}  // namespace tamrel
