#include "images/TiffWriter.h"

#include <libdeflate.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "images/ForFile.h"
#include "io/AtomicFile.h"
#include "io/FileError.h"

namespace tamrel {

namespace {

// libtiff's strips hold about this many bytes when nothing else is asked (STRIPSIZE_DEFAULT).
constexpr std::size_t stripBytes = 8192;
// Threads take the strips in pieces of about this many bytes of samples.
constexpr std::size_t pieceBytes = std::size_t{1} << 18;
// libtiff's deflate encoder, when no level is set, compresses a strip that it is given whole
// with libdeflate at this level; whole numbers are compressed so.
constexpr int libdeflateLevel = 7;
// The level float pages are compressed at.
constexpr int floatLevel = 1;
// The small writes of the layout are gathered up to this many bytes.
constexpr std::size_t gatheredBytes = std::size_t{1} << 20;
// The disk is asked to take what was written every this many bytes.
constexpr std::uint64_t writeBackBytes = std::uint64_t{8} << 20;

// libtiff's errors and warnings are dropped: tamrel reports one line of its own.
int dropMessage(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

int storedDepthOf(const cv::Mat& page, FloatSamples floats) {
    const bool grey = page.channels() == 1;
    if ((page.depth() == CV_8U || page.depth() == CV_16U) && (grey || page.channels() == 3)) {
        return page.depth();
    }
    if (page.depth() == CV_32F && grey) {
        return floats == FloatSamples::unit16  ? CV_16U
               : floats == FloatSamples::unit8 ? CV_8U
                                               : CV_32F;
    }
    throw std::invalid_argument(
        "TIFF pages are 8- or 16-bit of 1 or 3 channels, or 32-bit float of 1");
}

std::size_t bytesOf(int depth) {
    return depth == CV_8U ? 1 : depth == CV_16U ? 2 : 4;
}

// round(p × largest) of p clamped to 0 to 1.
template <typename Whole>
void quantize(const float* from, Whole* to, int count, double largest) {
    for (int i = 0; i < count; ++i) {
        const double p = std::min(1.0, std::max(0.0, static_cast<double>(from[i])));
        to[i] = static_cast<Whole>(p * largest + 0.5);
    }
}

// Horizontal differencing of a row of `count` samples, `channels` a pixel.
template <typename Whole>
void difference(Whole* row, int count, int channels) {
    for (int i = count - 1; i >= channels; --i) {
        row[i] = static_cast<Whole>(row[i] - row[i - channels]);
    }
}

struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const {
        libdeflate_free_compressor(compressor);
    }
};

}  // namespace

// What libtiff reads and writes through: the file, at the place libtiff moves to. Writes that
// follow each other are gathered, so that the many small pieces of a layout reach the file in
// few calls. The strips are written before libtiff lays the file out (append); when it is given
// a strip, it is told where the strip lies (strip), and what it writes of it there is dropped,
// the bytes being in the file already.
struct TiffPagesEncoder::Output {
    explicit Output(AtomicFile& file) : file(file) { gathered.reserve(gatheredBytes); }

    // Writes what is gathered; false once any write failed.
    bool flush() {
        if (!gathered.empty() && !file.writeAt(gatheredAt, gathered.data(), gathered.size())) {
            writeFailed = true;
        }
        gathered.clear();
        return !writeFailed;
    }

    // Writes `count` bytes at the end of the file.
    bool append(const unsigned char* data, std::size_t count) {
        if (!flush() || !file.writeAt(size, data, count)) {
            writeFailed = true;
            return false;
        }
        size += count;
        return true;
    }

    // What libtiff writes at `at`.
    bool write(const void* data, std::size_t count) {
        if (strip && at >= strip->at && at + count <= strip->end) {
            // Bytes of a strip that is in the file already.
            at += count;
            return true;
        }
        const auto* bytes = static_cast<const unsigned char*>(data);
        if (!gathered.empty() &&
            (at != gatheredAt + gathered.size() || gathered.size() + count > gatheredBytes)) {
            flush();
        }
        if (writeFailed) {
            return false;
        }
        if (count >= gatheredBytes) {
            if (!file.writeAt(at, data, count)) {
                writeFailed = true;
                return false;
            }
        } else {
            if (gathered.empty()) {
                gatheredAt = at;
            }
            gathered.insert(gathered.end(), bytes, bytes + count);
        }
        at += count;
        size = std::max(size, at);
        return true;
    }

    AtomicFile& file;
    std::vector<unsigned char> gathered;
    // Where the gathered bytes go in the file.
    std::uint64_t gatheredAt = 0;
    // Where the strip that libtiff is being given lies: libtiff puts a new strip at the end of
    // the file as it sees it.
    struct StripRange {
        std::uint64_t at;
        std::uint64_t end;
    };
    std::optional<StripRange> strip;
    // Where libtiff reads or writes next, and the size of the file.
    std::uint64_t at = 0;
    std::uint64_t size = 0;
    bool writeFailed = false;
    // Set when the encoder goes unfinished: libtiff's last words are not written.
    bool discarding = false;
};

TiffPagesEncoder::TiffPagesEncoder(const std::vector<cv::Mat>& pages, const std::string& path,
                                   FloatSamples floats)
    : pages(pages) {
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const cv::Mat& page = pages[p];
        if (page.empty()) {
            throw std::invalid_argument("a TIFF page has at least one pixel");
        }
        const int depth = storedDepthOf(page, floats);
        const std::size_t rowBytes =
            static_cast<std::size_t>(page.cols) * page.channels() * bytesOf(depth);
        // As libtiff's default: the rows of 8 KiB, at least one, however few the page has.
        const int rowsPerStrip = static_cast<int>(std::max<std::size_t>(1, stripBytes / rowBytes));
        // A piece holds whole strips of one page, of about pieceBytes of samples.
        const std::size_t stripSamples = rowBytes * static_cast<std::size_t>(rowsPerStrip);
        const auto piecesRows = static_cast<int>(
            std::min<std::size_t>(static_cast<std::size_t>(page.rows),
                                  (pieceBytes + stripSamples - 1) / stripSamples * rowsPerStrip));
        layouts.push_back({page.cols, page.rows, page.channels(), depth, rowsPerStrip, piecesRows});
    }
    // The pieces band by band: the first rows of every page, then the next rows of every page,
    // and so on, so that the pieces of the top of all pages can be written while the rows below
    // are still to be made (rowsNeeded).
    std::vector<std::vector<std::size_t>> pageStripsInOrder(pages.size());
    for (int band = 0;; ++band) {
        bool any = false;
        for (std::size_t p = 0; p < layouts.size(); ++p) {
            const PageLayout& page = layouts[p];
            const int first = band * page.pieceRows;
            if (first >= page.rows) {
                continue;
            }
            any = true;
            const int end = std::min(first + page.pieceRows, page.rows);
            pieceStarts.push_back(strips.size());
            pieceRowEnds.push_back(end);
            for (int row = first; row < end; row += page.rowsPerStrip) {
                pageStripsInOrder[p].push_back(strips.size());
                strips.push_back({p, row, std::min(page.rowsPerStrip, end - row),
                                  static_cast<std::uint32_t>(row / page.rowsPerStrip)});
            }
        }
        if (!any) {
            break;
        }
    }
    pageStrips = std::move(pageStripsInOrder);
    stripPlaces.resize(strips.size());
    encoded.resize(pieceStarts.size());

    file = std::make_unique<AtomicFile>(path);
    output = std::make_unique<Output>(*file);
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        throw std::bad_alloc();
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, dropMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, dropMessage, nullptr);
    const auto read = [](thandle_t handle, tdata_t data, tsize_t size) -> tsize_t {
        Output& out = *static_cast<Output*>(handle);
        if (out.discarding || !out.flush() ||
            !out.file.readAt(out.at, data, static_cast<std::size_t>(size))) {
            return -1;
        }
        out.at += static_cast<std::uint64_t>(size);
        return size;
    };
    const auto write = [](thandle_t handle, tdata_t data, tsize_t size) -> tsize_t {
        Output& out = *static_cast<Output*>(handle);
        return out.discarding || out.write(data, static_cast<std::size_t>(size)) ? size : -1;
    };
    const auto seek = [](thandle_t handle, toff_t offset, int whence) -> toff_t {
        Output& out = *static_cast<Output*>(handle);
        const std::uint64_t end = out.strip ? out.strip->at : out.size;
        const std::uint64_t base = whence == SEEK_CUR ? out.at : whence == SEEK_END ? end : 0;
        out.at = base + offset;
        return out.at;
    };
    const auto close = [](thandle_t) { return 0; };
    const auto size = [](thandle_t handle) -> toff_t { return static_cast<Output*>(handle)->size; };
    const auto map = [](thandle_t, tdata_t*, toff_t*) { return 0; };
    const auto unmap = [](thandle_t, tdata_t, toff_t) {};
    layout = TIFFClientOpenExt("pages", "w", output.get(), read, write, seek, close, size, map,
                               unmap, options);
    TIFFOpenOptionsFree(options);
    if (layout == nullptr) {
        throw std::runtime_error("libtiff cannot start a file");
    }
    if (!pages.empty() && !describePage(0)) {
        output->discarding = true;
        TIFFClose(layout);
        layout = nullptr;
        throw std::runtime_error("libtiff cannot describe a page");
    }
}

TiffPagesEncoder::~TiffPagesEncoder() {
    if (layout != nullptr) {
        output->discarding = true;
        TIFFClose(layout);
    }
}

bool TiffPagesEncoder::describePage(std::size_t p) {
    const PageLayout& page = layouts[p];
    const int depth = page.storedDepth;
    return TIFFSetField(layout, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.cols)) &&
           TIFFSetField(layout, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.rows)) &&
           TIFFSetField(layout, TIFFTAG_SAMPLESPERPIXEL, page.channels) &&
           TIFFSetField(layout, TIFFTAG_BITSPERSAMPLE, static_cast<int>(8 * bytesOf(depth))) &&
           TIFFSetField(layout, TIFFTAG_SAMPLEFORMAT,
                        depth == CV_32F ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT) &&
           TIFFSetField(layout, TIFFTAG_PHOTOMETRIC,
                        page.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
           TIFFSetField(layout, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
           TIFFSetField(layout, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
           TIFFSetField(layout, TIFFTAG_PREDICTOR,
                        depth == CV_32F ? PREDICTOR_NONE : PREDICTOR_HORIZONTAL) &&
           TIFFSetField(layout, TIFFTAG_ROWSPERSTRIP,
                        static_cast<std::uint32_t>(page.rowsPerStrip)) &&
           TIFFSetField(layout, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
           TIFFSetField(layout, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(p),
                        static_cast<std::uint16_t>(layouts.size()));
}

std::size_t TiffPagesEncoder::boundOf(std::size_t index) const {
    const Strip& strip = strips[index];
    const PageLayout& page = layouts[strip.page];
    const std::size_t rawBytes = static_cast<std::size_t>(page.cols) * page.channels *
                                 bytesOf(page.storedDepth) * static_cast<std::size_t>(strip.rows);
    return libdeflate_zlib_compress_bound(nullptr, rawBytes);
}

namespace {

// Deflates `raw` into the `capacity` bytes at `to` at `level`, one of floatLevel and
// libdeflateLevel; returns the size. A compressor holds a few MB of tables, which each thread
// keeps for the strips it takes.
std::size_t deflateStrip(int level, const std::vector<unsigned char>& raw, unsigned char* to,
                         std::size_t capacity) {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressors[2];
    std::unique_ptr<libdeflate_compressor, CompressorFree>& compressor =
        compressors[level == floatLevel ? 0 : 1];
    if (!compressor) {
        compressor.reset(libdeflate_alloc_compressor(level));
        if (!compressor) {
            throw std::bad_alloc();
        }
    }
    const std::size_t size =
        libdeflate_zlib_compress(compressor.get(), raw.data(), raw.size(), to, capacity);
    if (size == 0) {
        throw std::runtime_error("deflate failed");
    }
    return size;
}

}  // namespace

std::size_t TiffPagesEncoder::encodeStrip(std::size_t index, unsigned char* to,
                                          std::size_t capacity) const {
    const Strip& strip = strips[index];
    const cv::Mat& page = pages[strip.page];
    const int depth = layouts[strip.page].storedDepth;
    const int samples = page.cols * page.channels();
    const std::size_t rowBytes = static_cast<std::size_t>(samples) * bytesOf(depth);
    thread_local std::vector<unsigned char> raw;
    raw.resize(rowBytes * static_cast<std::size_t>(strip.rows));
    for (int r = 0; r < strip.rows; ++r) {
        unsigned char* row = raw.data() + rowBytes * static_cast<std::size_t>(r);
        const unsigned char* from = page.ptr(strip.firstRow + r);
        if (page.depth() == CV_32F && depth == CV_16U) {
            quantize(reinterpret_cast<const float*>(from), reinterpret_cast<std::uint16_t*>(row),
                     samples, 65535.0);
        } else if (page.depth() == CV_32F && depth == CV_8U) {
            quantize(reinterpret_cast<const float*>(from), row, samples, 255.0);
        } else if (page.channels() == 3) {
            // Blue, green and red become red, green and blue.
            const std::size_t sample = bytesOf(depth);
            for (int x = 0; x < page.cols; ++x) {
                for (int c = 0; c < 3; ++c) {
                    std::memcpy(row + (3 * x + c) * sample, from + (3 * x + 2 - c) * sample,
                                sample);
                }
            }
        } else {
            std::memcpy(row, from, rowBytes);
        }
        if (depth == CV_8U) {
            difference(row, samples, page.channels());
        } else if (depth == CV_16U) {
            difference(reinterpret_cast<std::uint16_t*>(row), samples, page.channels());
        }
    }
    // Float samples as they are, at libdeflate's fastest level: their bytes compress little at
    // any level, and a predictor that would make them compress better is one that common
    // readers need an extra package for.
    return deflateStrip(depth == CV_32F ? floatLevel : libdeflateLevel, raw, to, capacity);
}

void TiffPagesEncoder::encodePiece(std::size_t piece) {
    if (failed.load(std::memory_order_relaxed)) {
        return;
    }
    const std::size_t first = pieceStarts[piece];
    const std::size_t end = piece + 1 < pieceStarts.size() ? pieceStarts[piece + 1] : strips.size();
    EncodedPiece out;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!spare.empty()) {
            out = std::move(spare.back());
            spare.pop_back();
        }
    }
    std::size_t bound = 0;
    for (std::size_t strip = first; strip < end; ++strip) {
        bound += boundOf(strip);
    }
    if (out.capacity < bound) {
        // Left uninitialized: what is compressed into it is all that is read of it.
        out.bytes.reset(new unsigned char[bound]);
        out.capacity = bound;
    }
    out.stripEnds.clear();
    std::size_t used = 0;
    for (std::size_t strip = first; strip < end; ++strip) {
        used += encodeStrip(strip, out.bytes.get() + used, out.capacity - used);
        out.stripEnds.push_back(used);
    }
    out.ready = true;
    encodedCount.fetch_add(1, std::memory_order_relaxed);
    bool writes = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        encoded[piece] = std::move(out);
        writes = !writing;
        writing = true;
    }
    if (writes) {
        writeReady();
        return;
    }
    // While another thread writes, this one asks the disk to take what is written, which the
    // sync at the end then need not wait for, and which would slow the writing thread.
    startWriteBack();
}

void TiffPagesEncoder::startWriteBack() {
    std::uint64_t from = writtenBackTo.load(std::memory_order_relaxed);
    const std::uint64_t to = laidOutTo.load(std::memory_order_relaxed);
    if (to >= from + writeBackBytes && writtenBackTo.compare_exchange_strong(from, to)) {
        file->startWriteBack(from, to - from);
    }
}

void TiffPagesEncoder::writeReady() {
    while (true) {
        EncodedPiece next;
        std::size_t piece = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (failed || nextToWrite == encoded.size() || !encoded[nextToWrite].ready) {
                writing = false;
                return;
            }
            piece = nextToWrite++;
            next = std::move(encoded[piece]);
            encoded[piece] = EncodedPiece();
        }
        const bool laidOut = append(piece, next);
        laidOutTo.store(output->size, std::memory_order_relaxed);
        writtenCount.store(piece + 1, std::memory_order_relaxed);
        // Once no piece is left to encode, no other thread asks for the write-back.
        if (encodedCount.load(std::memory_order_relaxed) == encoded.size()) {
            startWriteBack();
        }
        const std::lock_guard<std::mutex> lock(mutex);
        if (!laidOut) {
            failed = true;
        }
        next.ready = false;
        spare.push_back(std::move(next));
    }
}

bool TiffPagesEncoder::append(std::size_t piece, const EncodedPiece& out) {
    const std::size_t first = pieceStarts[piece];
    const std::uint64_t at = output->size;
    std::size_t from = 0;
    for (std::size_t i = 0; i < out.stripEnds.size(); ++i) {
        stripPlaces[first + i] = {at + from, out.stripEnds[i] - from};
        from = out.stripEnds[i];
    }
    return output->append(out.bytes.get(), from);
}

bool TiffPagesEncoder::layOut() {
    // What libtiff is handed as each strip's bytes, which are in the file already.
    std::size_t largest = 0;
    for (const StripPlace& place : stripPlaces) {
        largest = std::max(largest, place.size);
    }
    std::vector<unsigned char> placeholder(largest);
    for (std::size_t p = 0; p < layouts.size(); ++p) {
        if (p > 0 && !describePage(p)) {
            return false;
        }
        for (const std::size_t strip : pageStrips[p]) {
            const StripPlace& place = stripPlaces[strip];
            output->strip = Output::StripRange{place.at, place.at + place.size};
            const auto size = static_cast<tmsize_t>(place.size);
            if (TIFFWriteRawStrip(layout, strips[strip].inPage, placeholder.data(), size) != size) {
                return false;
            }
            output->strip.reset();
        }
        if (!TIFFWriteDirectory(layout)) {
            return false;
        }
    }
    return true;
}

void TiffPagesEncoder::finish() {
    bool complete = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        complete = nextToWrite == encoded.size() && !writing;
    }
    if (!failed && !complete) {
        throw std::logic_error("TiffPagesEncoder::finish() before every piece is encoded");
    }
    if (!failed && !layOut()) {
        failed = true;
    }
    if (failed && !output->writeFailed) {
        throw std::runtime_error("libtiff cannot lay out the file");
    }
    output->discarding = failed;
    TIFFClose(layout);
    layout = nullptr;
    // A write that failed is said by the commit, with its reason.
    output->flush();
    file->commit();
}

void TiffPagesEncoder::releaseBuffers() {
    std::vector<EncodedPiece> buffers;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        buffers.swap(spare);
    }
}

void TiffPagesEncoder::releaseReplacedPages() const {
    file->releaseReplacedPages();
}

void writeImagePages(const std::string& path, const std::vector<cv::Mat>& pages,
                     FloatSamples floats) {
    forFile(path, [&] {
        try {
            TiffPagesEncoder encoder(pages, path, floats);
            for (std::size_t piece = 0; piece < encoder.pieces(); ++piece) {
                encoder.encodePiece(piece);
            }
            encoder.finish();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const FileError&) {
            throw;
        } catch (const std::exception&) {
            throw FileError(path, "cannot encode the pages as TIFF");
        }
    });
}

}  // namespace tamrel
