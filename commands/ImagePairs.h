#pragma once

#include <string>
#include <vector>

namespace tamrel {

// An image and the label image that goes with it.
struct ImagePair {
    std::string image;
    std::string labels;
};

// The pairs of a command line: `arguments` in twos (IMAGE LABELS IMAGE LABELS ...), then those
// of the list file `listFile` when it is not empty, one "IMAGE<TAB>LABELS" a line. Empty lines
// and lines starting with '#' are skipped; relative paths in the list are taken from the list
// file's directory, or from the working directory when the list is read from a pipe. Throws
// UsageError for an odd number of arguments or no pair at all, and FileError for a list that cannot
// be read or has a line of another form.
std::vector<ImagePair> imagePairs(const std::vector<std::string>& arguments,
                                  const std::string& listFile);

}  // namespace tamrel
