#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "images/Decoding.h"
#include "images/ImageHeader.h"

namespace tamrel {

// A TIFF file in memory, opened with libtiff to decode its pages one at a time, as OpenCV's
// decoder decodes the first: samples of 1 or 8 bits go through libtiff's RGBA interface (any
// photometric interpretation and compression it knows: grey, palette, RGB, YCbCr), samples of
// 16 bits are taken as stored (grey, RGB as blue, green and red, RGBA as blue, green, red and
// alpha). Left to OpenCV: other bit depths, signed or floating-point samples, two samples of
// colour, 16-bit planes stored apart, a grey and alpha 16-bit page, an orientation other than
// top-left, and LogLuv pages.
class TiffPages {
  public:
    // Opens `file`, which must outlive this; pageCount() is 0 when libtiff cannot read its
    // first page.
    explicit TiffPages(const FileBytes& file);
    ~TiffPages();
    TiffPages(const TiffPages&) = delete;
    TiffPages& operator=(const TiffPages&) = delete;

    // The pages that libtiff finds in the chain of directories.
    std::uint32_t pageCount() const { return pages; }

    // Page `page` (below pageCount()) decoded as OpenCV's decoder decodes a first page.
    Decoded decode(std::uint32_t page, ReadMode mode);

    // The bytes of `file` with page `page` made the first, for a decoder that reads only the
    // first page of a file: the offset of the first directory in the file's header points at
    // that page's.
    FileBytes withPageFirst(std::uint32_t page);

  private:
    struct State;
    const FileBytes& file;
    std::unique_ptr<State> state;
    std::uint32_t pages = 0;
};

}  // namespace tamrel
