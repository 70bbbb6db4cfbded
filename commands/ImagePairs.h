#pragma once

#include <cstddef>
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

// Checks that the label image of `pair`, of `labelPages` pages, has a page for every page of
// its image, of `imagePages`: page k of the labels labels page k of the image, so a one-page
// label image is not taken for a stack either. Throws FileError naming the labels otherwise.
void checkPageCounts(const ImagePair& pair, std::size_t imagePages, std::size_t labelPages);

}  // namespace tamrel
