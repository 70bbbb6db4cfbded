#include "commands/ImagePairs.h"

#include <fstream>

#include "commands/UsageError.h"
#include "io/FileError.h"

namespace tamrel {

namespace {

std::string besideList(const std::string& listFile, const std::string& path) {
    if (path.empty() || path[0] == '/') {
        return path;
    }
    const auto slash = listFile.rfind('/');
    return slash == std::string::npos ? path : listFile.substr(0, slash + 1) + path;
}

}  // namespace

std::vector<ImagePair> imagePairs(const std::vector<std::string>& arguments,
                                  const std::string& listFile) {
    if (arguments.size() % 2 != 0) {
        throw UsageError("expected images and label images in pairs, got " +
                         std::to_string(arguments.size()) + " paths");
    }
    std::vector<ImagePair> pairs;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        pairs.push_back({arguments[i], arguments[i + 1]});
    }
    if (!listFile.empty()) {
        std::ifstream list(listFile);
        if (!list) {
            throw FileError(listFile, "cannot open the list of pairs");
        }
        std::string line;
        for (int number = 1; std::getline(list, line); ++number) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            // A byte-order mark, which some editors put at the start of a text file.
            if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) {
                line.erase(0, 3);
            }
            if (line.empty() || line[0] == '#') {
                continue;
            }
            const auto tab = line.find('\t');
            if (tab == std::string::npos || tab == 0 || tab + 1 == line.size() ||
                line.find('\t', tab + 1) != std::string::npos) {
                throw FileError(listFile + ":" + std::to_string(number),
                                "expected IMAGE<TAB>LABELS");
            }
            pairs.push_back(
                {besideList(listFile, line.substr(0, tab)), besideList(listFile, line.substr(tab + 1))});
        }
        if (list.bad()) {
            throw FileError(listFile, "cannot read the list of pairs");
        }
    }
    if (pairs.empty()) {
        throw UsageError("expected at least one IMAGE LABELS pair");
    }
    return pairs;
}

}  // namespace tamrel
