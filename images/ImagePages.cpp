/*
 * Names pages for messages, adding 1 to the zero-based index.
 */
#include "images/ImagePages.h"

namespace tamrel {

std::string pageText(std::size_t page, std::size_t pages) {
    return "page " + std::to_string(page + 1) + " of " + std::to_string(pages);
}

}  // namespace tamrel
