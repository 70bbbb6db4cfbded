#pragma once

#include <string>
#include <vector>

namespace tamrel {

// Whether both paths lead to one existing file (the same device and inode).
bool sameFile(const std::string& first, const std::string& second);

// Refuses a run whose outputs would replace one of its inputs, as RunInputs does: throws
// FileError naming the first of `outputs` that is the same file as one of `inputs`.
void refuseOutputsThatAreInputs(const std::vector<std::string>& inputs,
                                const std::vector<std::string>& outputs);

// The directory that holds `path`, as it is written: "a/b" for "a/b/m.model", "/" for
// "/m.model", and empty for a name without one, which is in the working directory.
std::string directoryOf(const std::string& path);

// Makes the directory `directory` and every directory above it that is missing, as mkdir -p
// does; one that another process makes in the meantime serves as well. Throws FileError naming
// the path in the way when it is no directory, or the directory that cannot be made and why.
void makeDirectories(const std::string& directory);

// Throws the FileError that makeDirectories(directory) would throw for a path in the way or a
// directory that the user may not make, without making anything: so that a run whose output
// cannot be written stops before its work, and leaves no directory behind when that fails.
void checkDirectoriesCanBeMade(const std::string& directory);

}  // namespace tamrel
