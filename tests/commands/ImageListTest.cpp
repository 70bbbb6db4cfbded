#include "commands/ImageList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/FileError.h"
#include "support/ScratchDir.h"

namespace tamrel {
namespace {

// Guards a list of images: the command line's images first, then one a line of the list, with
// comments and blank lines skipped and relative paths taken from the list's directory.
TEST(ImageList, ReadsAListAfterTheCommandLinesImages) {
    const test::ScratchDir dir;
    dir.makeDirectory("lists");
    dir.writeBytes("lists/images.txt",
                   "# tiles\r\n"
                   "a.png\r\n"
                   "\n"
                   "../images/b c.png\n"
                   "/data/d.png");
    const std::string beside = dir.file("lists/");
    EXPECT_EQ(imageList({"x.png"}, dir.file("lists/images.txt")),
              (std::vector<std::string>{"x.png", beside + "a.png", beside + "../images/b c.png",
                                        "/data/d.png"}));
    EXPECT_EQ(imageList({"x.png", "y.png"}, ""), (std::vector<std::string>{"x.png", "y.png"}));
}

// Guards a list of pairs given for one of images: its first line of two paths is refused with
// the list's name and the line's number.
TEST(ImageList, RefusesALineOfAPair) {
    const test::ScratchDir dir;
    dir.writeBytes("pairs.tsv", "# pairs\na.png\na.png\ta_labels.png\n");
    try {
        imageList({}, dir.file("pairs.tsv"));
        FAIL() << "read a list of pairs as one of images";
    } catch (const FileError& error) {
        EXPECT_EQ(
            std::string(error.what()).rfind(dir.file("pairs.tsv") + ":3: expected one image", 0),
            0u)
            << error.what();
    }
}

}  // namespace
}  // namespace tamrel
