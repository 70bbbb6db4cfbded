/*
 * Gathers pairs of an image and its label image, from the arguments first and then from a list
 * file, and compares the page counts of such a pair.
 */
#include "commands/ImagePairs.h"

#include "commands/UsageError.h"
#include "io/FileError.h"
#include "io/ListFile.h"

namespace tamrel {

std::vector<ImagePair> imagePairs(const std::vector<std::string>& arguments,
                                  const std::string& listFile) {
    // Checked before the list is opened, so an odd count is reported even when the list could not
    // be read either.
    if (arguments.size() % 2 != 0) {
        throw UsageError("expected images and label images in pairs, got " +
                         std::to_string(arguments.size()) +
                         (arguments.size() == 1 ? " path" : " paths"));
    }
    std::vector<ImagePair> pairs;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        pairs.push_back({arguments[i], arguments[i + 1]});
    }
    if (!listFile.empty()) {
        const ListFile list(listFile);
        for (const ListFile::Line& line : list.getLines()) {
            const std::string& text = line.text;
            const auto tab = text.find('\t');
            // In a line of 11 characters the tab may stand at 1 to 9: at 0 the image would be
            // empty, at 10 the labels would be. The search from tab + 1 refuses a second tab.
            if (tab == std::string::npos || tab == 0 || tab + 1 == text.size() ||
                text.find('\t', tab + 1) != std::string::npos) {
                throw FileError(list.where(line), "expected IMAGE<TAB>LABELS");
            }
            pairs.push_back({list.pathOf(text.substr(0, tab)), list.pathOf(text.substr(tab + 1))});
        }
    }
    // Tested after both sources, so that either alone is enough.
    if (pairs.empty()) {
        throw UsageError("expected at least one IMAGE LABELS pair");
    }
    return pairs;
}

void checkPageCounts(const ImagePair& pair, std::size_t imagePages, std::size_t labelPages) {
    if (imagePages == labelPages) {
        return;
    }
    const auto pages = [](std::size_t count) {
        return std::to_string(count) + (count == 1 ? " page" : " pages");
    };
    // A single label page gets its own wording, as for 1 page of labels against 5 of the image.
    throw FileError(
        pair.labels,
        "has " + pages(labelPages) + " and its image " + pair.image + " " + pages(imagePages) +
            (labelPages == 1 ? "; one label image is not taken for every page of a stack: give "
                               "labels of as many pages, page k for page k of the image"
                             : "; give labels of as many pages, page k for page k of the image"));
}

}  // namespace tamrel
