#include "commands/ImagePairs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <thread>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "commands/UsageError.h"
#include "io/FileError.h"
#include "io/ListFile.h"
#include "support/ScratchDir.h"

namespace tamrel {

bool operator==(const ImagePair& a, const ImagePair& b) {
    return a.image == b.image && a.labels == b.labels;
}

std::ostream& operator<<(std::ostream& out, const ImagePair& pair) {
    return out << "{" << pair.image << ", " << pair.labels << "}";
}

namespace {

// Guards the list file's form: one IMAGE<TAB>LABELS a line, a byte-order mark at the start
// and Windows line ends dropped, blank lines and comments skipped, spaces kept in names;
// relative paths taken from the list's directory, absolute ones as they are; the command
// line's pairs first.
TEST(ImagePairs, ReadsAListBesideTheCommandLinesPairs) {
    const test::ScratchDir dir;
    dir.makeDirectory("lists");
    dir.writeBytes("lists/pairs.tsv",
                   "\xEF\xBB\xBF# image\tlabels\r\n"
                   "a.png\ta_labels.png\r\n"
                   "\r\n"
                   "../images/b c.png\t../labels/b c.png\n"
                   "/data/d.png\t/data/d_labels.png\n"
                   "\n"
                   "e.png\tlabels/e.png");
    const std::string list = dir.file("lists/pairs.tsv");
    const std::string beside = dir.file("lists/");
    const std::vector<ImagePair> pairs = imagePairs({"x.png", "x_labels.png"}, list);
    EXPECT_EQ(pairs, (std::vector<ImagePair>{
                         {"x.png", "x_labels.png"},
                         {beside + "a.png", beside + "a_labels.png"},
                         {beside + "../images/b c.png", beside + "../labels/b c.png"},
                         {"/data/d.png", "/data/d_labels.png"},
                         {beside + "e.png", beside + "labels/e.png"},
                     }));
}

// Guards a list named without a directory: its paths are those of the working directory.
TEST(ImagePairs, ListInTheWorkingDirectoryKeepsItsPaths) {
    const test::ScratchDir dir;
    dir.writeBytes("pairs.tsv", "a.png\tb.png\n");
    const std::string previous = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.path());
    std::vector<ImagePair> pairs;
    EXPECT_NO_THROW(pairs = imagePairs({}, "pairs.tsv"));
    std::filesystem::current_path(previous);
    EXPECT_EQ(pairs, (std::vector<ImagePair>{{"a.png", "b.png"}}));
}

// Guards the lines and command lines that are not pairs: a line without exactly one tab
// between two names is refused with the list's name and the line's number; an odd number of
// paths or no pair at all is a usage error.
TEST(ImagePairs, RefusesWhatIsNotAPair) {
    const test::ScratchDir dir;
    struct Case {
        const char* name;
        std::string text;
        int line;
    };
    const Case cases[] = {
        {"spaces for the tab", "a.png\tb.png\na.png b.png\n", 2},
        {"two tabs", "a.png\tb.png\tc.png\n", 1},
        {"no labels", "# pairs\na.png\t\n", 2},
        {"no image", "\tb.png\n", 1},
        {"a tab alone", "\t\r\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.writeBytes("pairs.tsv", c.text);
        const std::string list = dir.file("pairs.tsv");
        try {
            imagePairs({}, list);
            ADD_FAILURE() << "the list was taken";
        } catch (const FileError& error) {
            EXPECT_EQ(error.getPath(), list + ":" + std::to_string(c.line));
        }
    }
    EXPECT_THROW(imagePairs({}, dir.file("missing.tsv")), FileError);
    dir.writeBytes("empty.tsv", "# nothing yet\n\n");
    EXPECT_THROW(imagePairs({}, dir.file("empty.tsv")), UsageError);
    EXPECT_THROW(imagePairs({}, ""), UsageError);
    // An odd count of paths is said as counted.
    const std::pair<std::vector<std::string>, const char*> odd[] = {
        {{"a.png"}, "got 1 path"},
        {{"a.png", "b.png", "c.png"}, "got 3 paths"},
    };
    for (const auto& [paths, count] : odd) {
        try {
            imagePairs(paths, "");
            ADD_FAILURE() << count << ": taken as pairs";
        } catch (const UsageError& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("expected images and label images in pairs, ") + count);
        }
    }
}

// Guards lists that are not regular files: a device is refused before it is read, an endless
// line or an endless list ends with a line that names the bound, and a list read from a pipe
// takes its relative paths from the working directory, not from /dev/fd.
TEST(ImagePairs, ListsHaveTheBoundsOfFiles) {
    const auto problemOf = [](const std::string& list) -> std::string {
        try {
            imagePairs({}, list);
        } catch (const FileError& error) {
            return error.what();
        }
        return "taken";
    };
    EXPECT_EQ(problemOf("/dev/zero"), "/dev/zero: is a character device, not a list");
    const test::ScratchDir dir;
    EXPECT_EQ(problemOf(dir.path()), dir.path() + ": is a directory, not a list");
    dir.writeBytes("long.tsv", "a.png\tb.png\n" + std::string(ListFile::maxLineBytes + 1, 'x'));
    EXPECT_EQ(problemOf(dir.file("long.tsv")),
              dir.file("long.tsv") +
                  ":2: line is longer than 65536 bytes, too long for a "
                  "list's entry");

    // A pipe that an endless writer feeds with short lines ends at the list's size bound.
    // The writer sees the pipe close once the list is refused: an error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    int endless[2];
    ASSERT_EQ(::pipe(endless), 0);
    std::thread writer([fd = endless[1]] {
        const std::string lines(1 << 16, '\n');
        while (::write(fd, lines.data(), lines.size()) > 0) {
        }
        ::close(fd);
    });
    const std::string endlessPath = "/proc/self/fd/" + std::to_string(endless[0]);
    EXPECT_EQ(problemOf(endlessPath),
              endlessPath + ": is longer than 256 MiB, too long for a list");
    ::close(endless[0]);
    writer.join();

    int piped[2];
    ASSERT_EQ(::pipe(piped), 0);
    const std::string text = "a.png\tlabels/a.png\n/data/b.png\tb.png\n";
    ASSERT_EQ(::write(piped[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(piped[1]);
    const std::vector<ImagePair> pairs =
        imagePairs({}, "/proc/self/fd/" + std::to_string(piped[0]));
    ::close(piped[0]);
    EXPECT_EQ(pairs, (std::vector<ImagePair>{{"a.png", "labels/a.png"}, {"/data/b.png", "b.png"}}));
}

}  // namespace
}  // namespace tamrel
