#include "io/OutputPaths.h"

#include <sys/stat.h>

#include "io/FileError.h"

namespace tamrel {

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
