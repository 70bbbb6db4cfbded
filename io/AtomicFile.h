#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace tamrel {

// Writes a file so that it appears complete or not at all. The content goes to a temporary
// file in the target's directory, which commit() flushes, syncs and renames over the target:
// an earlier file of the same name is never truncated or half overwritten. A target that is a
// symbolic link is written where the link leads, and the link stays; a file that is replaced
// keeps its mode, and its owner and group where the process may keep them.
//
// Where the file system supports it, the temporary file has no name until commit() links it in
// (O_TMPFILE), so a process that dies while writing, however it dies, leaves nothing behind.
// Elsewhere it is a named file beside the target, which a failed or abandoned write removes,
// and so does SIGINT, SIGTERM or SIGHUP once TemporaryNames::removeOnSignals() was called.
//
// Two hooks for the tests, read from the environment, which no ordinary run sets:
// TAMREL_TEST_NAMED_TEMPORARY (any value) makes every file use a named temporary, as where
// O_TMPFILE is not supported; TAMREL_TEST_STOP_WRITING=PATH stops the process (SIGSTOP) in
// commit() of the file whose path is PATH, once its whole content is in the temporary file and
// before anything is synced, linked or renamed, so that a test can signal it at that point.
class AtomicFile {
  public:
    // What becomes of the file's descriptor once commit() succeeded.
    enum AfterCommit {
        // Closed by commit().
        CloseOnCommit,
        // Kept open until the AtomicFile goes, for readBack().
        KeepForReading,
    };

    // Creates the temporary file; throws FileError naming `path` when it cannot.
    explicit AtomicFile(std::string path, AfterCommit afterCommit = CloseOnCommit);
    // Removes the temporary file unless commit() succeeded; closes the descriptor.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // The stream that fills the temporary file. Write errors surface in commit().
    std::ostream& stream() { return out; }

    // Writes `count` bytes at `offset` of the temporary file, for a writer that lays the file
    // out in pieces rather than through the stream (what the stream has buffered goes first).
    // The first failure is kept and surfaces in commit(); returns false once any write failed.
    // Calls must not overlap each other or the stream's.
    bool writeAt(std::uint64_t offset, const void* data, std::size_t count);
    // Asks the system to start writing the bytes at `offset` to `offset + count` to the disk
    // now, without waiting for them, so that commit() has less to wait for. Only a hint.
    void startWriteBack(std::uint64_t offset, std::uint64_t count) const;
    // Asks the system to let go of the pages it keeps in memory of the file that commit() will
    // replace, whose content stays as it is: the rename would otherwise let go of them while
    // commit()'s caller waits, tens of milliseconds for a file of a hundred megabytes. Only a
    // hint, for a thread that has time while another writes.
    void releaseReplacedPages() const;
    // Reads `count` bytes at `offset` of the temporary file, as writeAt() left them; false when
    // they cannot all be read.
    bool readAt(std::uint64_t offset, void* data, std::size_t count) const;

    // Finishes the file and moves it to its name; throws FileError naming the target and the
    // reason on any failure, after removing the temporary file.
    void commit();

    // The whole content of the committed file, read through the descriptor that wrote it, so
    // that what is read is the file written even when another process has since put another
    // file under its name. Only after commit() of a file made with KeepForReading (throws
    // std::logic_error otherwise); throws FileError naming the file when the read fails.
    std::string readBack() const;

    // Writes `bytes` as the whole content of `path`, atomically.
    static void write(const std::string& path, const std::vector<unsigned char>& bytes);

  private:
    // Buffered output to a file descriptor that remembers the first error.
    class Buffer : public std::streambuf {
      public:
        explicit Buffer(int fd);
        // Writes out what is buffered; false once any write failed.
        bool drain();
        // Writes at an offset of the file, past the buffer; false once any write failed.
        bool writeAt(std::uint64_t offset, const char* data, std::size_t count);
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
    void createNamedTemporary();
    void linkUnnamedTemporary();

    // The path as given, which messages name, and the file it replaces: the same, or where the
    // symbolic links it names lead.
    std::string path;
    std::string replaced;
    // The temporary file's name while it has one: from creation when it is named, from
    // linking in commit() when it was unnamed.
    std::string temporaryPath;
    // The slot of temporaryPath in TemporaryNames, or -1.
    int temporarySlot = -1;
    int fd = -1;
    bool unnamed = false;
    AfterCommit afterCommit;
    std::unique_ptr<Buffer> buffer;
    std::ostream out;
    bool committed = false;
};

}  // namespace tamrel
