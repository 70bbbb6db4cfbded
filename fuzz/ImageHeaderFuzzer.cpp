// Fuzzes the header readers of every image format tamrel reads, PNG, JPEG, BMP, PNM and TIFF,
// as reading an image file runs them before anything is decoded. Whatever the bytes, a reader
// must stay within them, which the sanitizers check on every read, and end in bounded time,
// which libFuzzer's timeout checks; and what it reports must agree with the bytes.

#include <cstdint>
#include <cstdlib>

#include "images/ImageFiles.h"
#include "images/TiffHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A buffer of exactly the input's bytes, so that a read one byte past the end is a read
    // past the allocation.
    const tamrel::FileBytes file(data, data + size);
    const tamrel::ImageHeader header = tamrel::readImageHeader(file);
    if (!tamrel::isTiffFile(file)) {
        if (header.pages != 1) {
            std::abort();
        }
        return 0;
    }
    // Each page counted is an IFD at its own offset within the file, so a walk that counted a
    // loop's IFDs again would soon count more pages than the file has bytes.
    if (header.pages >= size || (header.size && header.pages == 0)) {
        std::abort();
    }
    return 0;
}
