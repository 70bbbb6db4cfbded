#pragma once

#include <string>
#include <vector>

namespace tamrel {

// The images of a command line: `arguments`, then those of the list file `listFile` when it is
// not empty, one image a line. Empty lines and lines starting with '#' are skipped; relative
// paths in the list are taken from its directory, or from the working directory when the list
// is read from a pipe, as for lists of pairs. Throws FileError for a list that cannot be read or
// that has a line of two paths, which is a list of pairs.
std::vector<std::string> imageList(const std::vector<std::string>& arguments,
                                   const std::string& listFile);

}  // namespace tamrel
