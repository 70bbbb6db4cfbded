#include "images/TiffWriter.h"

#include <libdeflate.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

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
// with libdeflate at this level, and one given row by row with zlib at its default level, which
// is how tamrel's float pages were written before their strips were compressed apart: float
// pages keep those bytes. Whole numbers are compressed whole.
constexpr int libdeflateLevel = 7;

// The file being made, in memory: libtiff writes, seeks and reads back through these.
struct Buffer {
    std::vector<unsigned char> bytes;
    std::size_t at = 0;
};

tsize_t readBuffer(thandle_t handle, tdata_t data, tsize_t size) {
    auto* buffer = static_cast<Buffer*>(handle);
    const std::size_t count =
        std::min(static_cast<std::size_t>(size),
                 buffer->bytes.size() - std::min(buffer->at, buffer->bytes.size()));
    std::memcpy(data, buffer->bytes.data() + buffer->at, count);
    buffer->at += count;
    return static_cast<tsize_t>(count);
}

tsize_t writeBuffer(thandle_t handle, tdata_t data, tsize_t size) {
    auto* buffer = static_cast<Buffer*>(handle);
    const auto count = static_cast<std::size_t>(size);
    if (buffer->at + count > buffer->bytes.size()) {
        buffer->bytes.resize(buffer->at + count);
    }
    std::memcpy(buffer->bytes.data() + buffer->at, data, count);
    buffer->at += count;
    return size;
}

toff_t seekBuffer(thandle_t handle, toff_t offset, int whence) {
    auto* buffer = static_cast<Buffer*>(handle);
    std::size_t base = 0;
    if (whence == SEEK_CUR) {
        base = buffer->at;
    } else if (whence == SEEK_END) {
        base = buffer->bytes.size();
    }
    buffer->at = base + static_cast<std::size_t>(offset);
    return buffer->at;
}

int closeBuffer(thandle_t) {
    return 0;
}

toff_t sizeOfBuffer(thandle_t handle) {
    return static_cast<Buffer*>(handle)->bytes.size();
}

int mapNothing(thandle_t, tdata_t*, toff_t*) {
    return 0;
}

void unmapNothing(thandle_t, tdata_t, toff_t) {}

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

// The rows of a strip compressed as libtiff's encoder compresses them when given one row at a
// time: zlib at its default level, each row taken without a flush, then finished.
FileBytes zlibRows(const std::vector<unsigned char>& raw, std::size_t rowBytes) {
    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
        throw std::bad_alloc();
    }
    FileBytes out(deflateBound(&stream, static_cast<uLong>(raw.size())) + 64);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    bool ok = true;
    for (std::size_t at = 0; at < raw.size() && ok; at += rowBytes) {
        stream.next_in = const_cast<Bytef*>(raw.data() + at);
        stream.avail_in = static_cast<uInt>(rowBytes);
        ok = deflate(&stream, Z_NO_FLUSH) == Z_OK && stream.avail_in == 0;
    }
    ok = ok && deflate(&stream, Z_FINISH) == Z_STREAM_END;
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    if (!ok) {
        throw std::runtime_error("deflate failed");
    }
    return out;
}

struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const {
        libdeflate_free_compressor(compressor);
    }
};

}  // namespace

TiffPagesEncoder::TiffPagesEncoder(const std::vector<cv::Mat>& pages, FloatSamples floats)
    : pages(pages) {
    std::size_t pieceSoFar = 0;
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
        layouts.push_back({depth, rowsPerStrip});
        for (int row = 0; row < page.rows; row += rowsPerStrip) {
            if (pieceStarts.empty() || pieceSoFar >= pieceBytes) {
                pieceStarts.push_back(strips.size());
                pieceSoFar = 0;
            }
            const int rows = std::min(rowsPerStrip, page.rows - row);
            strips.push_back({p, row, rows});
            pieceSoFar += rowBytes * static_cast<std::size_t>(rows);
        }
    }
    compressed.resize(strips.size());
}

void TiffPagesEncoder::encodePiece(std::size_t piece) {
    const std::size_t end = piece + 1 < pieceStarts.size() ? pieceStarts[piece + 1] : strips.size();
    for (std::size_t strip = pieceStarts[piece]; strip < end; ++strip) {
        encodeStrip(strip);
    }
}

void TiffPagesEncoder::encodeStrip(std::size_t index) {
    const Strip& strip = strips[index];
    const cv::Mat& page = pages[strip.page];
    const int depth = layouts[strip.page].storedDepth;
    const int samples = page.cols * page.channels();
    const std::size_t rowBytes = static_cast<std::size_t>(samples) * bytesOf(depth);
    std::vector<unsigned char> raw(rowBytes * static_cast<std::size_t>(strip.rows));
    for (int r = 0; r < strip.rows; ++r) {
        unsigned char* to = raw.data() + rowBytes * static_cast<std::size_t>(r);
        const unsigned char* from = page.ptr(strip.firstRow + r);
        if (page.depth() == CV_32F && depth == CV_16U) {
            quantize(reinterpret_cast<const float*>(from), reinterpret_cast<std::uint16_t*>(to),
                     samples, 65535.0);
        } else if (page.depth() == CV_32F && depth == CV_8U) {
            quantize(reinterpret_cast<const float*>(from), to, samples, 255.0);
        } else if (page.channels() == 3) {
            // Blue, green and red become red, green and blue.
            const std::size_t sample = bytesOf(depth);
            for (int x = 0; x < page.cols; ++x) {
                for (int c = 0; c < 3; ++c) {
                    std::memcpy(to + (3 * x + c) * sample, from + (3 * x + 2 - c) * sample, sample);
                }
            }
        } else {
            std::memcpy(to, from, rowBytes);
        }
        if (depth == CV_8U) {
            difference(to, samples, page.channels());
        } else if (depth == CV_16U) {
            difference(reinterpret_cast<std::uint16_t*>(to), samples, page.channels());
        }
    }
    FileBytes out;
    if (depth == CV_32F && strip.rows > 1) {
        out = zlibRows(raw, rowBytes);
    } else {
        // A compressor holds a few MB of tables, which each thread keeps for the strips it
        // takes.
        thread_local const std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
            libdeflate_alloc_compressor(libdeflateLevel));
        if (!compressor) {
            throw std::bad_alloc();
        }
        out.resize(libdeflate_zlib_compress_bound(compressor.get(), raw.size()));
        const std::size_t size = libdeflate_zlib_compress(compressor.get(), raw.data(), raw.size(),
                                                          out.data(), out.size());
        if (size == 0) {
            throw std::runtime_error("deflate failed");
        }
        out.resize(size);
    }
    out.shrink_to_fit();
    compressed[index] = std::move(out);
}

FileBytes TiffPagesEncoder::finish() {
    std::size_t total = 1024;
    for (const FileBytes& strip : compressed) {
        total += strip.size() + 16;
    }
    Buffer buffer;
    buffer.bytes.reserve(total + pages.size() * 256);
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        throw std::bad_alloc();
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, dropMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, dropMessage, nullptr);
    TIFF* tiff = TIFFClientOpenExt("pages", "w", &buffer, readBuffer, writeBuffer, seekBuffer,
                                   closeBuffer, sizeOfBuffer, mapNothing, unmapNothing, options);
    TIFFOpenOptionsFree(options);
    if (tiff == nullptr) {
        throw std::runtime_error("libtiff cannot start a file");
    }
    bool ok = true;
    std::size_t strip = 0;
    for (std::size_t p = 0; p < pages.size() && ok; ++p) {
        const cv::Mat& page = pages[p];
        const int depth = layouts[p].storedDepth;
        const bool colour = page.channels() == 3;
        ok = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.cols)) &&
             TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.rows)) &&
             TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, page.channels()) &&
             TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<int>(8 * bytesOf(depth))) &&
             TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT,
                          depth == CV_32F ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT) &&
             TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                          colour ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
             TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
             TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
             (depth == CV_32F || TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL)) &&
             TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP,
                          static_cast<std::uint32_t>(layouts[p].rowsPerStrip)) &&
             TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
             TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(p),
                          static_cast<std::uint16_t>(pages.size()));
        for (std::uint32_t inPage = 0; ok && strip < strips.size() && strips[strip].page == p;
             ++inPage, ++strip) {
            FileBytes& bytes = compressed[strip];
            ok = TIFFWriteRawStrip(tiff, inPage, bytes.data(),
                                   static_cast<tmsize_t>(bytes.size())) ==
                 static_cast<tmsize_t>(bytes.size());
            FileBytes().swap(bytes);
        }
        ok = ok && TIFFWriteDirectory(tiff);
    }
    TIFFClose(tiff);
    if (!ok) {
        throw std::runtime_error("libtiff cannot lay out the file");
    }
    return std::move(buffer.bytes);
}

FileBytes encodeTiffPages(const std::vector<cv::Mat>& pages, FloatSamples floats) {
    TiffPagesEncoder encoder(pages, floats);
    for (std::size_t piece = 0; piece < encoder.pieces(); ++piece) {
        encoder.encodePiece(piece);
    }
    return encoder.finish();
}

void writeImagePages(const std::string& path, const std::vector<cv::Mat>& pages,
                     FloatSamples floats) {
    forFile(path, [&] {
        FileBytes bytes;
        try {
            bytes = encodeTiffPages(pages, floats);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            throw FileError(path, "cannot encode the pages as TIFF");
        }
        AtomicFile::write(path, bytes);
    });
}

}  // namespace tamrel
