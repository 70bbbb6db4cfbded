/*
 * Handles the places outputs go to: it compares files by device and inode, cuts a path down to its
 * parent directory, and makes missing directories or tells beforehand that this would fail.
 * makeDirectories and checkDirectoriesCanBeMade both climb with directoryOf until something
 * exists; the first then creates directories on the way back down, the second only tests
 * permissions. For both, an empty path stands for the working directory and needs no work.
 */
#include "io/OutputPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "io/FileError.h"
#include "io/RunInputs.h"

namespace tamrel {

bool sameFile(const std::string& first, const std::string& second) {
    struct stat a {};
    struct stat b {};
    return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void refuseOutputsThatAreInputs(const std::vector<std::string>& inputs,
                                const std::vector<std::string>& outputs) {
    RunInputs(inputs).refuseAsOutputs(outputs);
}

namespace {

// "a/b//" becomes "a/b", while "/" and "//" end as "/", so that the root never turns into an empty
// path.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::string cannotMake(int error) {
    return std::string("cannot create the directory (") + std::strerror(error) + ")";
}

// The nearest of `directory` and the directories above it that exists, and the topmost of
// those below it that is missing, if any; throws FileError when what exists is no directory.
std::pair<std::string, std::string> nearestExisting(const std::string& directory) {
    std::string missing;
    std::string path = withoutTrailingSlashes(directory);
    while (true) {
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode)) {
                throw FileError(path, "is not a directory");
            }
            return {path, missing};
        }
        // ENOTDIR means that a file sits somewhere above; the climb goes on until stat finds that
        // file, so the error names it and not the path below it.
        if (errno != ENOENT && errno != ENOTDIR) {
            throw FileError(path, cannotMake(errno));
        }
        missing = path;
        path = directoryOf(path);
        // A relative path has run out: with no "a", the path "a/b" gives "." and "a".
        if (path.empty()) {
            return {".", missing};
        }
    }
}

}  // namespace

std::string directoryOf(const std::string& path) {
    const std::string name = withoutTrailingSlashes(path);
    const auto slash = name.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    // Skips repeated slashes before the name: "a//b" gives "a". For "/m" nothing but slashes is
    // left, which is the root.
    const auto end = name.find_last_not_of('/', slash);
    return end == std::string::npos ? std::string("/") : name.substr(0, end + 1);
}

void makeDirectories(const std::string& directory) {
    if (directory.empty()) {
        return;
    }
    const std::string path = withoutTrailingSlashes(directory);
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) {
            throw FileError(path, "is not a directory");
        }
        return;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        // Parents come first, as mkdir makes one level only; the recursion ends at a directory
        // that exists or at an empty path.
        makeDirectories(directoryOf(path));
    }
    // Shards of one job may make the directory side by side; one that another made first
    // serves as well.
    if (::mkdir(path.c_str(), 0777) != 0) {
        // Kept because the stat below may overwrite errno before the message is made.
        const int error = errno;
        if (!(error == EEXIST && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))) {
            throw FileError(path, cannotMake(error));
        }
    }
}

void checkDirectoriesCanBeMade(const std::string& directory) {
    if (directory.empty()) {
        return;
    }
    const auto [existing, missing] = nearestExisting(directory);
    // Only the topmost missing directory needs permission from what exists: its parent must be
    // writable and searchable.
    if (!missing.empty() && ::access(existing.c_str(), W_OK | X_OK) != 0) {
        throw FileError(missing, cannotMake(errno));
    }
}

}  // namespace tamrel
