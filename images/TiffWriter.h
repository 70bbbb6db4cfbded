#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "images/ImageHeader.h"

struct tiff;

namespace tamrel {

class AtomicFile;

// How the samples of 32-bit float pages are stored: as they are, or as unsigned whole numbers
// of 16 or 8 bits, round(p × 65535) and round(p × 255) of each sample p, which must lie in 0 to
// 1 (those outside are clamped).
enum class FloatSamples {
    float32,
    unit16,
    unit8,
};

// A multi-page TIFF file made from `pages` and written at `path`, compressed with deflate in
// strips of about 8 KiB that are compressed independently, so that threads can share them:
// pieces() parts of the work, each done by encodePiece(i), in any order and on any threads.
// A piece holds strips of one page; the pieces run band by band, the top rows of every page
// first, and a piece may be encoded as soon as the rows of its page above rowsNeeded() are
// final, while the rows below are still being made. Each piece is written into the file as
// soon as every piece before it is, by the thread that encoded the last of them, through
// buffers that are used again; finish(), once every piece is encoded, lays the pages out with
// their strips where they lie, and replaces the file at `path` atomically.
//
// Pages are 8- or 16-bit of one channel (grey) or three (blue, green, red, stored as RGB), or
// 32-bit float of one channel, stored as `floats` says. Whole numbers are stored with
// horizontal differencing (predictor 2) and compressed as libtiff's own deflate encoder
// compresses a strip given whole, which gives the strips libtiff gives them. Float samples are
// stored as they are, without a predictor, deflated at the fastest level: they compress little
// at any level, and the floating-point predictor, which would make them compress better, is
// one that common readers (tifffile without imagecodecs, and so scikit-image) cannot undo. The
// file's bytes depend on the pages alone, never on the order of the pieces or the threads. The
// encoder keeps the pages' pixels (it copies their headers); encodePiece() alone reads them.
//
// Throws std::invalid_argument for a page of another kind, std::bad_alloc when memory runs out,
// FileError naming the file when it cannot be created or written, std::runtime_error when the
// compression or libtiff fails. A failed piece, or an encoder that goes before finish(), leaves
// no file.
class TiffPagesEncoder {
  public:
    TiffPagesEncoder(const std::vector<cv::Mat>& pages, const std::string& path,
                     FloatSamples floats = FloatSamples::float32);
    ~TiffPagesEncoder();
    TiffPagesEncoder(const TiffPagesEncoder&) = delete;
    TiffPagesEncoder& operator=(const TiffPagesEncoder&) = delete;

    std::size_t pieces() const { return pieceStarts.size(); }
    // The row of its page that the samples of piece `piece` end at: it can be encoded once the
    // rows above it are final. The pieces hold the pages band by band, the top rows of every
    // page first, so pages of one size need the rows they end at in the order of the pieces.
    int rowsNeeded(std::size_t piece) const { return pieceRowEnds[piece]; }
    // How many pieces, from the first, are written into the file.
    std::size_t piecesWritten() const { return writtenCount.load(std::memory_order_relaxed); }
    // Compresses the strips of piece `piece` and writes what is ready; calls for different
    // pieces may run at once.
    void encodePiece(std::size_t piece);
    // Once every piece is encoded: writes what is left and replaces the file.
    void finish();
    // Once every piece is encoded and written, lets go of the buffers kept for pieces.
    void releaseBuffers();
    // Lets go of the memory the system keeps of the file to be replaced (as
    // AtomicFile::releaseReplacedPages), so that finish() need not wait for it; from any thread.
    void releaseReplacedPages() const;

  private:
    struct Strip {
        std::size_t page;
        int firstRow;
        int rows;
        // Its index among the strips of its page.
        std::uint32_t inPage;
    };
    struct PageLayout {
        int cols;
        int rows;
        int channels;
        int storedDepth;
        int rowsPerStrip;
        // The rows of each of its pieces, the last one's aside.
        int pieceRows;
    };
    // Where a strip's compressed bytes lie in the file.
    struct StripPlace {
        std::uint64_t at = 0;
        std::size_t size = 0;
    };
    // The compressed strips of one piece, one after another, in a buffer that the next piece
    // to be encoded takes over once they are written.
    struct EncodedPiece {
        std::unique_ptr<unsigned char[]> bytes;
        std::size_t capacity = 0;
        std::vector<std::size_t> stripEnds;
        bool ready = false;
    };
    // What libtiff writes through: the file, with the small writes of the layout gathered.
    struct Output;

    std::size_t boundOf(std::size_t strip) const;
    std::size_t encodeStrip(std::size_t strip, unsigned char* to, std::size_t capacity) const;
    // Writes the encoded pieces that are next in order, until one is not ready.
    void writeReady();
    // Asks the disk to take what is written, once enough is.
    void startWriteBack();
    // Writes the strips of an encoded piece at the end of the file.
    bool append(std::size_t piece, const EncodedPiece& encoded);
    // Has libtiff describe every page, with its strips where they lie, after them.
    bool layOut();
    bool describePage(std::size_t page);

    // The pages' headers: the encoder keeps their pixels.
    std::vector<cv::Mat> pages;
    std::vector<PageLayout> layouts;
    std::vector<Strip> strips;
    // The first strip of each piece, in order, and the row of its page that its samples end at.
    std::vector<std::size_t> pieceStarts;
    std::vector<int> pieceRowEnds;
    // The strips of each page, in the page's order.
    std::vector<std::vector<std::size_t>> pageStrips;
    // Where each strip was written; set as its piece is written.
    std::vector<StripPlace> stripPlaces;

    std::unique_ptr<AtomicFile> file;
    std::unique_ptr<Output> output;
    tiff* layout = nullptr;

    // Guards what follows: the pieces encoded and not yet written, the spare buffers, and which
    // piece is next to be written and whether a thread is writing.
    std::mutex mutex;
    std::vector<EncodedPiece> encoded;
    std::vector<EncodedPiece> spare;
    std::size_t nextToWrite = 0;
    bool writing = false;
    // Set when the layout failed; the pieces not yet encoded are then skipped.
    std::atomic<bool> failed{false};
    // How many pieces are encoded, how much of the file is written, and how much of that the
    // disk was asked to take.
    std::atomic<std::size_t> encodedCount{0};
    std::atomic<std::size_t> writtenCount{0};
    std::atomic<std::uint64_t> laidOutTo{0};
    std::atomic<std::uint64_t> writtenBackTo{0};
};

// Writes `pages` (as TiffPagesEncoder takes them) as the pages of one TIFF file at `path`, in
// order, on the calling thread, replacing the file atomically once it is complete. Throws
// FileError naming the file when it cannot be written, running out of memory included.
void writeImagePages(const std::string& path, const std::vector<cv::Mat>& pages,
                     FloatSamples floats = FloatSamples::float32);

}  // namespace tamrel
