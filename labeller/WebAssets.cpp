/*
 * Finds a built-in page file by comparing its exact path with each entry.
 */
#include "labeller/WebAssets.h"

namespace tamrel {

const WebFile* findWebFile(const std::string& path) {
    for (std::size_t i = 0; i < webFileCount; ++i) {
        if (path == webFiles[i].path) {
            return &webFiles[i];
        }
    }
    return nullptr;
}

}  // namespace tamrel
