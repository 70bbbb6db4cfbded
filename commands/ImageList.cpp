/*
 * Joins the images named as arguments with those of a list file, arguments first, keeping order
 * and duplicates.
 */
#include "commands/ImageList.h"

#include "io/FileError.h"
#include "io/ListFile.h"

namespace tamrel {

std::vector<std::string> imageList(const std::vector<std::string>& arguments,
                                   const std::string& listFile) {
    std::vector<std::string> images = arguments;
    if (listFile.empty()) {
        return images;
    }
    const ListFile list(listFile);
    for (const ListFile::Line& line : list.getLines()) {
        // One line with a tab refuses the whole list, since taking it as a path would join two
        // names into one.
        if (line.text.find('\t') != std::string::npos) {
            throw FileError(list.where(line),
                            "expected one image a line, not IMAGE<TAB>LABELS, which train and "
                            "eval take");
        }
        images.push_back(list.pathOf(line.text));
    }
    return images;
}

}  // namespace tamrel
