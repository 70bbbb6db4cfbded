/*
 * Turns strided sample arrays into cv::Mat images and label maps. Where the samples already lie as
 * the result needs them, the Mat is only a header over the caller's memory, which must then
 * outlive it and not be written through it. Otherwise a new Mat is filled in bands of rows on the
 * pool; each band writes only its own rows, so the copying takes no lock. For pixels, the run-time
 * sample type and channel counts are turned step by step into template arguments, which leaves the
 * inner loops with constant bounds.
 */
#include "ArrayInput.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "parallel/WorkerPool.h"

namespace tamrel::python {

namespace {

// Rows copied by one task of the pool.
constexpr int rowsPerTask = 64;

// Runs task(firstRow, endRow) over the rows of an image, a share of them a task.
template <typename Task>
void forEachBand(int rows, WorkerPool& pool, const Task& task) {
    // Rounded up, so that a last short band gets its own task: 130 rows give 193 / 64 = 3 tasks,
    // over rows 0 to 63, 64 to 127 and 128 to 129.
    const auto tasks = static_cast<std::size_t>((rows + rowsPerTask - 1) / rowsPerTask);
    pool.forEach(tasks, [&](std::size_t i) {
        const int first = static_cast<int>(i) * rowsPerTask;
        task(first, std::min(first + rowsPerTask, rows));
    });
}

const std::uint8_t* sampleAt(const ArrayLayout& array, int y, int x, int c) {
    return array.data + y * array.strides[0] + x * array.strides[1] + c * array.strides[2];
}

// Whether each row of the array lies in one run of samples, of `channels` samples a pixel, at
// a row step that a cv::Mat can take.
bool rowsInOneRun(const ArrayLayout& array, int channels) {
    const auto item = static_cast<std::ptrdiff_t>(array.itemSize);
    const std::ptrdiff_t pixel = item * channels;
    // The stride of a dimension of length one is never stepped along, so its value is not asked
    // about.
    const bool pixelsInRun = array.columns == 1 || array.strides[1] == pixel;
    const bool channelsInRun = channels == 1 || array.strides[2] == item;
    const std::ptrdiff_t step = array.strides[0];
    // A step of at least a row's bytes rules out rows that overlap or run backwards, and it must
    // be a whole number of samples. With 100 pixels of two 16-bit channels, it must be even and at
    // least 400.
    return pixelsInRun && channelsInRun &&
           (array.rows == 1 || (step >= pixel * array.columns && step % item == 0));
}

// Copies `Count` channels of every pixel, channel c of the copy from channel from[c] of the
// array. Rows whose pixels lie one after another, `Channels` samples each, are copied as such
// (the usual RGB or RGBA array), any others sample by sample.
template <typename Sample, int Count, int Channels>
void copyChannels(const ArrayLayout& array, const int* from, cv::Mat& copy, WorkerPool& pool) {
    constexpr auto item = static_cast<std::ptrdiff_t>(sizeof(Sample));
    // The row stride plays no part here: each row's start is found through sampleAt, so even rows
    // stored bottom to top take the fast path.
    const bool packed = array.strides[1] == Channels * item && array.strides[2] == item &&
                        array.channels == Channels;
    int source[Count];
    std::copy(from, from + Count, source);
    forEachBand(array.rows, pool, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            Sample* out = copy.ptr<Sample>(y);
            if (packed) {
                const auto* in = reinterpret_cast<const Sample*>(sampleAt(array, y, 0, 0));
                for (int x = 0; x < array.columns; ++x) {
                    for (int c = 0; c < Count; ++c) {
                        // With source {2, 1, 0} and Channels 4, pixel 1 fills out[3], out[4] and
                        // out[5] from in[6], in[5] and in[4]; its alpha, in[7], is passed over.
                        out[x * Count + c] = in[x * Channels + source[c]];
                    }
                }
                continue;
            }
            for (int x = 0; x < array.columns; ++x) {
                for (int c = 0; c < Count; ++c) {
                    std::memcpy(out + x * Count + c, sampleAt(array, y, x, source[c]),
                                sizeof(Sample));
                }
            }
        }
    });
}

// Fixes the array's channel count as a constant. Some pairs, such as four channels out of one, are
// compiled but not reached, because pixelsOf picks only channels that the array has.
template <typename Sample, int Count>
void copyChannels(const ArrayLayout& array, const int* from, cv::Mat& copy, WorkerPool& pool) {
    switch (array.channels) {
        case 1:
            return copyChannels<Sample, Count, 1>(array, from, copy, pool);
        case 2:
            return copyChannels<Sample, Count, 2>(array, from, copy, pool);
        case 3:
            return copyChannels<Sample, Count, 3>(array, from, copy, pool);
        default:
            return copyChannels<Sample, Count, 4>(array, from, copy, pool);
    }
}

template <typename Sample>
void copyChannels(const ArrayLayout& array, const std::vector<int>& from, cv::Mat& copy,
                  WorkerPool& pool) {
    switch (from.size()) {
        case 1:
            return copyChannels<Sample, 1>(array, from.data(), copy, pool);
        case 2:
            return copyChannels<Sample, 2>(array, from.data(), copy, pool);
        case 3:
            return copyChannels<Sample, 3>(array, from.data(), copy, pool);
        default:
            return copyChannels<Sample, 4>(array, from.data(), copy, pool);
    }
}

// A label sample of the array, as a number of 64 bits with its sign; one of 64 bits without
// sign that is too large for that reads as the largest.
template <typename Sample>
std::int64_t labelAt(const ArrayLayout& array, int y, int x) {
    Sample value;
    std::memcpy(&value, sampleAt(array, y, x, 0), sizeof(Sample));
    // A plain cast would turn 2^64 - 1 into -1 and put that in the error message. Held at 2^63 -
    // 1, the value is still far above 65535 and counts as outside.
    if constexpr (std::is_same_v<Sample, std::uint64_t>) {
        constexpr auto largest = std::numeric_limits<std::int64_t>::max();
        return value > static_cast<std::uint64_t>(largest) ? largest
                                                           : static_cast<std::int64_t>(value);
    } else {
        return static_cast<std::int64_t>(value);
    }
}

// Copies labels into 16 bits, counting the values outside them and keeping the first in row
// order.
template <typename Sample>
cv::Mat widenedLabels(const ArrayLayout& array, const std::string& name, WorkerPool& pool) {
    cv::Mat labels(array.rows, array.columns, CV_16UC1);
    const auto tasks = static_cast<std::size_t>((array.rows + rowsPerTask - 1) / rowsPerTask);
    struct Outside {
        std::uint64_t count = 0;
        std::int64_t first = 0;
    };
    // One slot a task: no two threads share a count, and merging the slots in task order makes the
    // reported label the same whichever threads ran the bands.
    std::vector<Outside> outside(tasks);
    pool.forEach(tasks, [&](std::size_t task) {
        const int first = static_cast<int>(task) * rowsPerTask;
        const int end = std::min(first + rowsPerTask, array.rows);
        Outside& found = outside[task];
        for (int y = first; y < end; ++y) {
            std::uint16_t* out = labels.ptr<std::uint16_t>(y);
            for (int x = 0; x < array.columns; ++x) {
                const std::int64_t value = labelAt<Sample>(array, y, x);
                if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) {
                    found.first = found.count == 0 ? value : found.first;
                    ++found.count;
                    // Only a filler: one such value makes the whole call throw below, so the zero
                    // is never returned.
                    out[x] = 0;
                } else {
                    out[x] = static_cast<std::uint16_t>(value);
                }
            }
        }
    });
    std::uint64_t count = 0;
    std::int64_t first = 0;
    for (const Outside& found : outside) {
        // Follows each band until one has a count, then stays. Bands with counts 0, 2, 1 and
        // firsts 0, -1, 70000 end with first -1 and count 3.
        first = count == 0 ? found.first : first;
        count += found.count;
    }
    if (count > 0) {
        throw ArgumentValueError(
            name + ": " + std::to_string(count) + " labels lie outside 0 to 65535, such as " +
            std::to_string(first) + "; labels are 0 to 255, or the ignored value");
    }
    return labels;
}

}  // namespace

PixelImage pixelsOf(const ArrayLayout& image, bool keepAlpha, WorkerPool& pool) {
    // Every item size but 2 is read as single bytes, so only sizes 1 and 2 fit here.
    const int depth = image.itemSize == 2 ? CV_16U : CV_8U;
    // The array's channels that become the library's, in its order.
    std::vector<int> from;
    PixelImage pixels;
    switch (image.channels) {
        case 1:
            from = {0};
            break;
        case 2:
            from = keepAlpha ? std::vector<int>{0, 1} : std::vector<int>{0};
            break;
        case 3:
            // Colour is reversed, from RGB to the BGR order of OpenCV.
            from = {2, 1, 0};
            break;
        default:
            from = keepAlpha ? std::vector<int>{2, 1, 0, 3} : std::vector<int>{2, 1, 0};
            break;
    }
    pixels.droppedAlpha = (image.channels == 2 || image.channels == 4) && !keepAlpha;
    const int channels = static_cast<int>(from.size());
    // Grey, or grey and alpha, in the library's layout already.
    const bool asItIs = (image.channels == 1 || (image.channels == 2 && keepAlpha)) &&
                        rowsInOneRun(image, image.channels);
    // Colour never passes this test, since its channels must change places; nor does grey whose
    // alpha is dropped, since each pixel still holds two samples.
    if (asItIs) {
        // The cast is there because this constructor takes a non-const pointer; nothing is copied.
        // A single row may carry any stride, so its step is worked out instead: 100 columns of 2
        // channels of 2 bytes give 400.
        pixels.pixels =
            cv::Mat(image.rows, image.columns, CV_MAKETYPE(depth, channels),
                    const_cast<std::uint8_t*>(image.data),
                    static_cast<std::size_t>(image.rows == 1 ? image.columns * image.channels *
                                                                   static_cast<int>(image.itemSize)
                                                             : image.strides[0]));
        return pixels;
    }
    pixels.pixels = cv::Mat(image.rows, image.columns, CV_MAKETYPE(depth, channels));
    if (depth == CV_16U) {
        copyChannels<std::uint16_t>(image, from, pixels.pixels, pool);
    } else {
        copyChannels<std::uint8_t>(image, from, pixels.pixels, pool);
    }
    return pixels;
}

// Returns 8-bit or 16-bit labels when it can wrap the array, and 16-bit ones whenever it copies,
// so a caller must handle both types.
cv::Mat labelsOf(const ArrayLayout& labels, const std::string& name, WorkerPool& pool) {
    // Signed labels are never wrapped: each must be checked for negative values first.
    if (!labels.isSigned && (labels.itemSize == 1 || labels.itemSize == 2) &&
        rowsInOneRun(labels, 1)) {
        const std::size_t step = labels.rows == 1 ? labels.columns * labels.itemSize
                                                  : static_cast<std::size_t>(labels.strides[0]);
        return cv::Mat(labels.rows, labels.columns, labels.itemSize == 1 ? CV_8UC1 : CV_16UC1,
                       const_cast<std::uint8_t*>(labels.data), step);
    }
    // The key is twice the item size, plus one for a signed type: 16-bit signed gives 5, 64-bit
    // unsigned 16, and 64-bit signed, 17, falls to the default. Cases 2 and 4 are reached only
    // when the rows could not be wrapped.
    switch (labels.itemSize * 2 + (labels.isSigned ? 1 : 0)) {
        case 2:
            return widenedLabels<std::uint8_t>(labels, name, pool);
        case 3:
            return widenedLabels<std::int8_t>(labels, name, pool);
        case 4:
            return widenedLabels<std::uint16_t>(labels, name, pool);
        case 5:
            return widenedLabels<std::int16_t>(labels, name, pool);
        case 8:
            return widenedLabels<std::uint32_t>(labels, name, pool);
        case 9:
            return widenedLabels<std::int32_t>(labels, name, pool);
        case 16:
            return widenedLabels<std::uint64_t>(labels, name, pool);
        default:
            return widenedLabels<std::int64_t>(labels, name, pool);
    }
}

}  // namespace tamrel::python
