#include "io/OutputPaths.h"

#include <sys/stat.h>

#include "io/FileError.h"

namespace tamrel {

bool sameFile(const std::string& first, const std::string& second) {
    struct stat a {};
    struct stat b {};
    return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void refuseOutputsThatAreInputs(const std::vector<std::string>& inputs,
                                const std::vector<std::string>& outputs) {
    for (const std::string& output : outputs) {
        struct stat written {};
        if (::stat(output.c_str(), &written) != 0) {
            continue;
        }
        for (const std::string& input : inputs) {
            struct stat read {};
            if (::stat(input.c_str(), &read) == 0 && read.st_dev == written.st_dev &&
                read.st_ino == written.st_ino) {
                throw FileError(output, "is an input of this run; refusing to overwrite it");
            }
        }
    }
}

}  // namespace tamrel
