#pragma once

#include <cstddef>
#include <string>

namespace tamrel {

// A file of the page, built into the program from web/ (scripts/embed-web-files.cmake writes
// their bytes into a source of the build).
struct WebFile {
    const char* path;
    const char* contentType;
    const unsigned char* data;
    std::size_t size;
};

// The file served at `path` ("/index.html", "/app.js", ...), or null.
const WebFile* findWebFile(const std::string& path);

// Every file, for the generated source to fill and findWebFile to search.
extern const WebFile webFiles[];
extern const std::size_t webFileCount;

}  // namespace tamrel
