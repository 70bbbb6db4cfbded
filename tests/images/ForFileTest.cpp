// Failures that belong to a file become one line naming it.

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "images/ForFile.h"
#include "io/FileError.h"

namespace tamrel::test {
namespace {

// Guards the mapping of each kind of failure: memory as "out of memory" whichever way it is
// thrown, OpenCV's other errors as their one-line description, a FileError unchanged, anything
// else passed on as it is.
TEST(ForFile, FailuresBecomeOneLineNamingTheFile) {
    struct Case {
        const char* kind;
        std::function<void()> fail;
        std::string message;  // of the FileError thrown, or "" when another exception goes on
    };
    const Case cases[] = {
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, "out.png: out of memory"},
        {"OpenCV's StsNoMem",
         [] { CV_Error(cv::Error::StsNoMem, "Failed to allocate 768000000 bytes"); },
         "out.png: out of memory"},
        {"another OpenCV error", [] { CV_Error(cv::Error::StsBadArg, "bad\nsize"); },
         "out.png: bad size"},
        {"a FileError of another file", [] { throw FileError("in.png", "damaged"); },
         "in.png: damaged"},
        {"anything else", [] { throw std::logic_error("not a file's"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        try {
            forFile("out.png", c.fail);
            ADD_FAILURE() << "nothing thrown";
        } catch (const FileError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        } catch (const std::logic_error& error) {
            EXPECT_EQ(c.message, "") << "passed on: " << error.what();
        }
    }
    EXPECT_EQ(forFile("out.png", [] { return 42; }), 42);
}

}  // namespace
}  // namespace tamrel::test
