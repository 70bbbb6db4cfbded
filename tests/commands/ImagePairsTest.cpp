#include "commands/ImagePairs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "commands/UsageError.h"
#include "io/FileError.h"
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
    EXPECT_THROW(imagePairs({"a.png", "b.png", "c.png"}, ""), UsageError);
}

}  // namespace
}  // namespace tamrel
