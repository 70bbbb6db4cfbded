#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "io/FileError.h"

namespace tamrel {

// How messages name page `page` (counted from 0) of a file of `pages` pages: "page 2 of 4".
std::string pageText(std::size_t page, std::size_t pages);

// Runs `work`, which reads or checks page `page` of a file of `pages` pages, and returns what it
// returns. When the file has more than one page, a FileError it throws is thrown again with
// the page before its problem ("stack.tif: page 2 of 4 has 1 channel (grey), ..."), so that the
// line names the page as well as the file; a file of one page keeps its messages as they are.
template <typename Work>
decltype(auto) forPage(std::size_t page, std::size_t pages, Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (const FileError& error) {
        if (pages <= 1) {
            throw;
        }
        throw FileError(error.getPath(), pageText(page, pages) + " " + error.getProblem());
    }
}

}  // namespace tamrel
