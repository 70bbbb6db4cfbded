#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "images/ImageHeader.h"

namespace tamrel {

// How the samples of 32-bit float pages are stored: as they are, or as unsigned whole numbers
// of 16 or 8 bits, round(p × 65535) and round(p × 255) of each sample p, which must lie in 0 to
// 1 (those outside are clamped).
enum class FloatSamples {
    float32,
    unit16,
    unit8,
};

// A multi-page TIFF file made from `pages`, each compressed with deflate in strips of about
// 8 KiB that are compressed independently, so that threads can share them: pieces() parts of
// the work, each done by encodePiece(i), in any order and on any threads, and then finish()
// lays the strips out in a file. Pages are 8- or 16-bit of one channel (grey) or three (blue,
// green, red, stored as RGB), or 32-bit float of one channel, stored as `floats` says; whole
// numbers are stored with horizontal differencing (predictor 2), float samples as they are,
// which gives the bytes libtiff's own deflate encoder gives them. The pages must outlive the
// encoder. Throws std::invalid_argument for a page of another kind, std::bad_alloc when memory
// runs out, std::runtime_error when libtiff fails.
class TiffPagesEncoder {
  public:
    explicit TiffPagesEncoder(const std::vector<cv::Mat>& pages,
                              FloatSamples floats = FloatSamples::float32);

    std::size_t pieces() const { return pieceStarts.size(); }
    // Compresses the strips of piece `piece`; calls for different pieces may run at once.
    void encodePiece(std::size_t piece);
    // The file, once every piece is encoded; its strips are released as they are laid out.
    FileBytes finish();

  private:
    struct Strip {
        std::size_t page;
        int firstRow;
        int rows;
    };
    struct PageLayout {
        int storedDepth;
        int rowsPerStrip;
    };

    void encodeStrip(std::size_t strip);

    const std::vector<cv::Mat>& pages;
    std::vector<PageLayout> layouts;
    std::vector<Strip> strips;
    std::vector<FileBytes> compressed;
    // The first strip of each piece, in order.
    std::vector<std::size_t> pieceStarts;
};

// Encodes `pages` as TiffPagesEncoder does, on the calling thread.
FileBytes encodeTiffPages(const std::vector<cv::Mat>& pages,
                          FloatSamples floats = FloatSamples::float32);

// Writes `pages` (as TiffPagesEncoder takes them) as the pages of one TIFF file at `path`, in
// order, replacing the file atomically once it is complete. Throws FileError naming the file
// when it cannot be written, running out of memory included.
void writeImagePages(const std::string& path, const std::vector<cv::Mat>& pages,
                     FloatSamples floats = FloatSamples::float32);

}  // namespace tamrel
