/*
 * Encodes float images as one deflate-compressed TIFF in memory, then hands the finished bytes to
 * AtomicFile. The Buffer on writeFloatPages' stack is the handle that libtiff passes back to the
 * callbacks, which share its bytes and position. Each page sets its tags, writes its rows and ends
 * its directory; the first failure stops the loop and leaves the path untouched.
 */
#include "images/FloatPages.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>

#include "io/AtomicFile.h"
#include "io/FileError.h"

namespace tamrel {

namespace {

// The file being made, in memory: libtiff writes, seeks and reads back through these.
struct Buffer {
    std::vector<unsigned char> bytes;
    std::size_t at = 0;
};

tsize_t readBuffer(thandle_t handle, tdata_t data, tsize_t size) {
    auto* buffer = static_cast<Buffer*>(handle);
    // The inner min keeps the subtraction from wrapping after a seek past the end: with 8 bytes
    // and position 10, count is 0.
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
    // Libtiff goes back to patch offsets it wrote earlier, so the vector grows only when a write
    // ends past it: with 100 bytes, writing 4 at position 4 overwrites in place.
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
    // A negative offset arrives as a huge unsigned value; the addition wraps around to the
    // intended position.
    buffer->at = base + static_cast<std::size_t>(offset);
    return buffer->at;
}

int closeBuffer(thandle_t) {
    return 0;
}

toff_t sizeOfBuffer(thandle_t handle) {
    return static_cast<Buffer*>(handle)->bytes.size();
}

// Returning 0 tells libtiff that no mapping is available, so it reads through readBuffer.
int mapNothing(thandle_t, tdata_t*, toff_t*) {
    return 0;
}

void unmapNothing(thandle_t, tdata_t, toff_t) {}

// libtiff reports problems through handlers of its own; tamrel reports one line instead.
void quiet(const char*, const char*, va_list) {}

}  // namespace

void writeFloatPages(const std::string& path, const std::vector<cv::Mat>& pages) {
    TIFFSetErrorHandler(quiet);
    TIFFSetWarningHandler(quiet);
    Buffer buffer;
    TIFF* tiff = TIFFClientOpen(path.c_str(), "w", &buffer, readBuffer, writeBuffer, seekBuffer,
                                closeBuffer, sizeOfBuffer, mapNothing, unmapNothing);
    if (tiff == nullptr) {
        throw FileError(path, "cannot encode the probabilities as TIFF");
    }
    bool ok = true;
    for (std::size_t page = 0; page < pages.size() && ok; ++page) {
        const cv::Mat& plane = pages[page];
        // Set again for each page, since TIFFWriteDirectory starts a fresh directory. The strip
        // size follows the width and sample tags because libtiff computes it from them.
        ok = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(plane.cols)) &&
             TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(plane.rows)) &&
             TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1) &&
             TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 32) &&
             TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP) &&
             TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
             TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
             TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
             TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0)) &&
             TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
             TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(page),
                          static_cast<std::uint16_t>(pages.size()));
        for (int y = 0; y < plane.rows && ok; ++y) {
            ok = TIFFWriteScanline(tiff, const_cast<float*>(plane.ptr<float>(y)),
                                   static_cast<std::uint32_t>(y), 0) == 1;
        }
        ok = ok && TIFFWriteDirectory(tiff);
    }
    // Needed on failure too, to free the handle, and before the bytes are used, since closing can
    // still flush data into the buffer.
    TIFFClose(tiff);
    if (!ok) {
        throw FileError(path, "cannot encode the probabilities as TIFF");
    }
    AtomicFile::write(path, buffer.bytes);
}

}  // namespace tamrel
