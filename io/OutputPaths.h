#pragma once

#include <string>
#include <vector>

namespace tamrel {

// Refuses a run whose outputs would replace one of its inputs: throws FileError naming the
// first of `outputs` that is the same file as one of `inputs` (the same device and inode,
// whichever names, hard links or symbolic links lead there). An output that does not exist
// yet, or an input that cannot be looked at (its reading reports that), is no conflict. Call
// it before anything is written.
// Whether both paths lead to one existing file (the same device and inode).
bool sameFile(const std::string& first, const std::string& second);

void refuseOutputsThatAreInputs(const std::vector<std::string>& inputs,
                                const std::vector<std::string>& outputs);

}  // namespace tamrel
