/*
 * Compares outputs with inputs by device and inode, using a set of the inputs that is filled once
 * and shared by later checks.
 */
#include "io/RunInputs.h"

#include <sys/stat.h>

#include "io/FileError.h"

namespace tamrel {

void RunInputs::refuseAsOutputs(const std::vector<std::string>& outputs) const {
    for (const std::string& output : outputs) {
        struct stat written {};
        if (::stat(output.c_str(), &written) != 0) {
            continue;
        }
        // Other threads wait here until the set is filled; after that it is only read, so the
        // lookup below needs no lock.
        std::call_once(looked, [this] {
            for (const std::string& path : paths) {
                struct stat read {};
                if (::stat(path.c_str(), &read) == 0) {
                    files.emplace(read.st_dev, read.st_ino);
                }
            }
        });
        if (files.count({written.st_dev, written.st_ino}) != 0) {
            throw FileError(output, "is an input of this run; refusing to overwrite it");
        }
    }
}

}  // namespace tamrel
