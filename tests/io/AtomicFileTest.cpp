// Writing a file atomically, through an unnamed temporary file where the file system has them
// and through a named one elsewhere.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/AtomicFile.h"
#include "support/ScratchDir.h"

namespace tamrel::test {
namespace {

// Makes AtomicFile use a named temporary, as where O_TMPFILE is not supported, while it lives.
class NamedTemporaries {
  public:
    explicit NamedTemporaries(bool on) : on(on) {
        if (on) {
            ::setenv("TAMREL_TEST_NAMED_TEMPORARY", "1", 1);
        }
    }
    ~NamedTemporaries() {
        if (on) {
            ::unsetenv("TAMREL_TEST_NAMED_TEMPORARY");
        }
    }
    NamedTemporaries(const NamedTemporaries&) = delete;
    NamedTemporaries& operator=(const NamedTemporaries&) = delete;

  private:
    bool on;
};

// Sets the process's umask while it lives.
class Umask {
  public:
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t previous;
};

bool hasTemporaryName(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (name.rfind("out.txt.tmp.", 0) == 0) {
            return true;
        }
    }
    return false;
}

// Guards both ways of writing: the earlier file stays whole until commit(), which replaces it
// with a file of the earlier one's mode (a private file stays private), while a new file gets
// the mode any new file gets (0666 less the umask); a write given up leaves the earlier file
// and nothing else; only the named temporary ever shows in the directory.
TEST(AtomicFile, ReplacesTheEarlierFileOnlyOnCommit) {
    const Umask mask(027);
    for (const bool named : {false, true}) {
        for (const bool commit : {true, false}) {
            SCOPED_TRACE(std::string(named ? "named" : "unnamed") +
                         (commit ? ", committed" : ", given up"));
            const NamedTemporaries temporaries(named);
            const ScratchDir dir;
            dir.writeBytes("out.txt", "earlier\n");
            ::chmod(dir.file("out.txt").c_str(), 0600);
            {
                AtomicFile file(dir.file("out.txt"));
                file.stream() << "new content\n";
                file.stream().flush();
                EXPECT_EQ(hasTemporaryName(dir.entries()), named);
                EXPECT_EQ(readFile(dir.file("out.txt")), "earlier\n");
                if (commit) {
                    file.commit();
                }
            }
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.txt"});
            EXPECT_EQ(readFile(dir.file("out.txt")), commit ? "new content\n" : "earlier\n");
            struct stat status {};
            ASSERT_EQ(::stat(dir.file("out.txt").c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0600u);

            AtomicFile fresh(dir.file("new.txt"));
            fresh.stream() << "new\n";
            fresh.commit();
            ASSERT_EQ(::stat(dir.file("new.txt").c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0640u);
        }
    }
}

// Guards writing at offsets, as a file laid out in pieces is: after what the stream wrote, in
// any order, with a gap left as zeros, read back before the commit as written, in both kinds
// of temporary file.
TEST(AtomicFile, WritesAtOffsetsBesideTheStream) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        const NamedTemporaries temporaries(named);
        const ScratchDir dir;
        AtomicFile file(dir.file("out.txt"));
        file.stream() << "head";
        EXPECT_TRUE(file.writeAt(10, "tail", 4));
        EXPECT_TRUE(file.writeAt(4, "middle", 6));
        EXPECT_TRUE(file.writeAt(16, "!", 1));
        file.startWriteBack(0, 17);
        char middle[6] = {};
        EXPECT_TRUE(file.readAt(4, middle, sizeof middle));
        EXPECT_EQ(std::string(middle, sizeof middle), "middle");
        EXPECT_FALSE(file.readAt(15, middle, 4)) << "past the end";
        file.commit();
        EXPECT_EQ(readFile(dir.file("out.txt")), std::string("headmiddletail\0\0!", 17));
    }
}

// Guards letting go of the replaced file's pages: the earlier file reads as it was until the
// commit replaces it, and a FIFO or a missing file in its place neither blocks nor fails.
TEST(AtomicFile, ReleasingTheReplacedPagesKeepsTheEarlierFile) {
    for (const char* earlier : {"regular", "fifo", "none"}) {
        SCOPED_TRACE(earlier);
        const ScratchDir dir;
        const std::string path = dir.file("out.txt");
        if (std::string(earlier) == "regular") {
            dir.writeBytes("out.txt", "earlier\n");
        } else if (std::string(earlier) == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        AtomicFile file(path);
        file.stream() << "new\n";
        file.releaseReplacedPages();
        if (std::string(earlier) == "regular") {
            EXPECT_EQ(readFile(path), "earlier\n");
        }
        file.commit();
        EXPECT_EQ(readFile(path), "new\n");
    }
}

// Guards writing through symbolic links: the file the chain of links leads to is replaced,
// keeping its mode, and every link stays a link; a link that leads nowhere yet creates the
// file it names, in the directory it names.
TEST(AtomicFile, WritesWhereSymbolicLinksLead) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        const NamedTemporaries temporaries(named);
        const ScratchDir dir;
        dir.makeDirectory("models");
        dir.writeBytes("models/real.model", "earlier\n");
        ::chmod(dir.file("models/real.model").c_str(), 0600);
        ASSERT_EQ(::symlink("models/real.model", dir.file("link.model").c_str()), 0);
        ASSERT_EQ(::symlink("link.model", dir.file("link2.model").c_str()), 0);
        ASSERT_EQ(::symlink("models/later.model", dir.file("dangling.model").c_str()), 0);
        for (const char* name : {"link.model", "link2.model"}) {
            AtomicFile file(dir.file(name));
            file.stream() << "through " << name << "\n";
            file.commit();
            EXPECT_EQ(readFile(dir.file("models/real.model")),
                      std::string("through ") + name + "\n");
        }
        {
            AtomicFile file(dir.file("dangling.model"));
            file.stream() << "created\n";
            file.commit();
        }
        EXPECT_EQ(readFile(dir.file("models/later.model")), "created\n");
        for (const char* link : {"link.model", "link2.model", "dangling.model"}) {
            struct stat status {};
            ASSERT_EQ(::lstat(dir.file(link).c_str(), &status), 0);
            EXPECT_TRUE(S_ISLNK(status.st_mode)) << link << " is no longer a link";
        }
        struct stat status {};
        ASSERT_EQ(::stat(dir.file("models/real.model").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"dangling.model", "link.model",
                                                           "link2.model", "models"}));
    }
}

// Guards reading back what was written: another file renamed over the name after commit()
// changes what the name holds, not what readBack() returns, however often it is called. The
// content spans several reads and holds every byte value.
TEST(AtomicFile, ReadBackGivesTheBytesWrittenWhateverTheNameNowHolds) {
    std::string content;
    for (int i = 0; i < 200000; ++i) {
        content += static_cast<char>((i * 7) % 256);
    }
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        const NamedTemporaries temporaries(named);
        const ScratchDir dir;
        AtomicFile file(dir.file("out.txt"), AtomicFile::KeepForReading);
        file.stream() << content;
        file.commit();
        dir.writeBytes("other.txt", "another run's file\n");
        ASSERT_EQ(std::rename(dir.file("other.txt").c_str(), dir.file("out.txt").c_str()), 0);

        EXPECT_EQ(readFile(dir.file("out.txt")), "another run's file\n");
        EXPECT_TRUE(file.readBack() == content) << "read back something else";
        EXPECT_TRUE(file.readBack() == content) << "a second read differs";
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.txt"});
    }
}

}  // namespace
}  // namespace tamrel::test
