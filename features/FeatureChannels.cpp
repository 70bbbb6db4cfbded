#include "features/FeatureChannels.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "features/LabFormula.h"
#include "parallel/WorkerPool.h"

namespace tamrel {

static_assert(std::size(FeatureChannels::scales) == FeatureChannels::scaleCount,
              "one scale per entry of the table");

namespace {

constexpr int perBase = FeatureChannels::scaleCount * FeatureChannels::featuresPerScale;
static_assert(perBase == 24, "featureChannelCount counts 24 multiscale channels a base channel");
// Rows of base channels, and rows of features, that one task of a pool computes.
constexpr int planeRowsPerTask = 16;
constexpr int featureRowsPerTask = 16;
// The colour conversion runs on runs of this many pixels, each starting at a column of the
// image that is a multiple of it: a pixel then always sits at the same place of a run of the
// same length, whatever the block, so the conversion's vector loop and its remainder treat it
// the same way every time.
constexpr int colourRun = 64;
// The feature maps are fitted on at most this many pixels, and on tiles of at most this side.
constexpr std::size_t fittingSamples = 100000;
constexpr int fittingTile = 512;
// The percentiles that fitted maps take to 0 and 255.
constexpr double lowFraction = 0.001;
constexpr double highFraction = 0.999;

int reflected(int position, int length) {
    if (position >= 0 && position < length) {
        return position;
    }
    return cv::borderInterpolate(position, length, cv::BORDER_REFLECT_101);
}

void forEachTask(WorkerPool* pool, std::size_t count,
                 const std::function<void(std::size_t)>& task) {
    if (pool != nullptr && count > 1) {
        pool->forEach(count, task);
    } else {
        for (std::size_t index = 0; index < count; ++index) {
            task(index);
        }
    }
}

// A Gaussian kernel cut at ceil(3 sigma): weights[j] for the offsets -j and +j, summing to 1.
struct Smoothing {
    float sigma;
    int radius;
    std::vector<float> weights;
};

const std::vector<Smoothing>& smoothings() {
    static const std::vector<Smoothing> all = [] {
        std::vector<Smoothing> made;
        for (const double sigma : FeatureChannels::scales) {
            const int radius = static_cast<int>(std::ceil(3.0 * sigma));
            std::vector<double> exact(static_cast<std::size_t>(radius) + 1);
            double sum = 0.0;
            for (int j = 0; j <= radius; ++j) {
                exact[j] = std::exp(-0.5 * j * j / (sigma * sigma));
                sum += j == 0 ? exact[j] : 2.0 * exact[j];
            }
            std::vector<float> weights;
            for (const double w : exact) {
                weights.push_back(static_cast<float>(w / sum));
            }
            made.push_back(Smoothing{static_cast<float>(sigma), radius, std::move(weights)});
        }
        return made;
    }();
    return all;
}

int multiscaleHalo() {
    int widest = 0;
    for (const Smoothing& smoothing : smoothings()) {
        widest = std::max(widest, smoothing.radius);
    }
    return widest + 1;
}

void checkChannelsAndDepth(int inputChannels, int inputDepth) {
    if (inputChannels < 1 || inputChannels > 4) {
        throw std::invalid_argument("feature channels take images of 1 to 4 channels, not " +
                                    std::to_string(inputChannels));
    }
    if (inputDepth != CV_8U && inputDepth != CV_16U) {
        throw std::invalid_argument("feature channels take 8- or 16-bit images, not depth " +
                                    std::to_string(inputDepth));
    }
}

// A mapped input value as the features take it: a float of 0..255.
float mappedInput(const AffineMap& map, double value) {
    const double v = map.mapped(value);
    return static_cast<float>(v > 0.0 ? (v < 255.0 ? v : 255.0) : 0.0);
}

// The base channels of a region of the image, a float plane each, rows of region.width values
// one after another; `region` is in the image's coordinates. The planes are held on the C++
// heap, where tests can hold them to a budget.
struct BasePlanes {
    cv::Rect region;
    std::vector<std::vector<float>> planes;

    float* row(std::size_t base, int y) {
        assert(y >= region.y && y < region.y + region.height);
        return planes[base].data() + static_cast<std::size_t>(y - region.y) * region.width;
    }
    const float* row(std::size_t base, int y) const {
        assert(y >= region.y && y < region.y + region.height);
        return planes[base].data() + static_cast<std::size_t>(y - region.y) * region.width;
    }
};

// The colour conversion sets up tables on its first use; doing that once before any thread
// converts keeps the threads from racing to set them up.
void prepareColourConversion() {
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        const cv::Mat pixel(1, 1, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
        cv::Mat lab;
        cv::cvtColor(pixel, lab, cv::COLOR_BGR2Lab);
    });
}

// How a region's colours become L*a*b*: the conversion, and for LabFormula on an 8-bit image
// the linear light of every byte of each colour channel through its input map, made from the
// maps once per region.
struct ColourConversion {
    LabConversion conversion;
    std::vector<std::array<double, 256>> linearOfByte;
};

ColourConversion colourConversionFor(LabConversion conversion, const cv::Mat& image,
                                     const std::vector<AffineMap>& maps) {
    ColourConversion made{conversion, {}};
    if (image.channels() < 3) {
        return made;
    }
    if (conversion == LabConversion::opencvTables) {
        prepareColourConversion();
    } else if (image.depth() == CV_8U) {
        made.linearOfByte.resize(3);
        for (int c = 0; c < 3; ++c) {
            for (int v = 0; v < 256; ++v) {
                made.linearOfByte[c][v] = LabFormula::linear(mappedInput(maps[c], v) / 255.0f);
            }
        }
    }
    return made;
}

// The linear light of value `value` of colour channel c: from the table for bytes, by the
// formula for 16-bit values, from the same float of 0..1 either way.
inline double linearOf(const ColourConversion& colour, const AffineMap&, int c,
                       std::uint8_t value) {
    return colour.linearOfByte[c][value];
}
inline double linearOf(const ColourConversion&, const AffineMap& map, int, std::uint16_t value) {
    return LabFormula::linear(mappedInput(map, value) / 255.0f);
}

// Fills row y (image coordinates) of the three L*a*b* planes by LabFormula.
template <typename T>
void fillLabRowByFormula(const cv::Mat& image, int y, const std::vector<AffineMap>& maps,
                         const ColourConversion& colour, BasePlanes& base) {
    const int channels = image.channels();
    const cv::Rect& region = base.region;
    const T* pixels = image.ptr<T>(y) + region.x * channels;
    float* out[3] = {base.row(0, y), base.row(1, y), base.row(2, y)};
    for (int x = 0; x < region.width; ++x) {
        const T* pixel = pixels + x * channels;
        float converted[3];
        LabFormula::labOfLinear(linearOf(colour, maps[0], 0, pixel[0]),
                                linearOf(colour, maps[1], 1, pixel[1]),
                                linearOf(colour, maps[2], 2, pixel[2]), converted);
        for (int c = 0; c < 3; ++c) {
            out[c][x] = converted[c];
        }
    }
}

// Fills row y (image coordinates) of the three L*a*b* planes by cv::cvtColor, on runs of
// colourRun pixels.
template <typename T>
void fillLabRowByTables(const cv::Mat& image, int y, const std::vector<AffineMap>& maps,
                        BasePlanes& base, cv::Mat& bgr, cv::Mat& lab) {
    const int channels = image.channels();
    const cv::Rect& region = base.region;
    const T* pixels = image.ptr<T>(y);
    const int end = region.x + region.width;
    for (int start = region.x / colourRun * colourRun; start < end; start += colourRun) {
        auto* in = bgr.ptr<cv::Vec3f>(0);
        for (int i = 0; i < colourRun; ++i) {
            const int x = start + i;
            if (x < region.x || x >= end) {
                in[i] = cv::Vec3f(0.0f, 0.0f, 0.0f);
                continue;
            }
            // The mapped values are within 0..255 already, so the scaled ones within 0..1.
            for (int c = 0; c < 3; ++c) {
                in[i][c] = mappedInput(maps[c], pixels[x * channels + c]) / 255.0f;
            }
        }
        cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
        const auto* converted = lab.ptr<cv::Vec3f>(0);
        const int first = std::max(start, region.x);
        const int last = std::min(start + colourRun, end);
        for (int c = 0; c < 3; ++c) {
            float* out = base.row(c, y);
            for (int x = first; x < last; ++x) {
                out[x - region.x] = converted[x - start][c];
            }
        }
    }
}

// Fills row y (image coordinates) of the base planes.
template <typename T>
void fillBaseRow(const cv::Mat& image, int y, const std::vector<AffineMap>& maps,
                 const ColourConversion& colour, BasePlanes& base, cv::Mat& bgr, cv::Mat& lab) {
    const int channels = image.channels();
    const cv::Rect& region = base.region;
    const T* pixels = image.ptr<T>(y);
    // One or two channels, and the fourth of four, are base channels as they are.
    const int first = channels < 3 ? 0 : 3;
    if (channels >= 3) {
        if (colour.conversion == LabConversion::formula) {
            fillLabRowByFormula<T>(image, y, maps, colour, base);
        } else {
            fillLabRowByTables<T>(image, y, maps, base, bgr, lab);
        }
    }
    for (int c = first; c < channels; ++c) {
        float* out = base.row(c, y);
        for (int x = 0; x < region.width; ++x) {
            out[x] = mappedInput(maps[c], pixels[(region.x + x) * channels + c]);
        }
    }
}

BasePlanes basePlanesOf(const cv::Mat& image, cv::Rect region, const std::vector<AffineMap>& maps,
                        LabConversion conversion, WorkerPool* pool) {
    BasePlanes base{region, {}};
    for (int c = 0; c < image.channels(); ++c) {
        base.planes.emplace_back(static_cast<std::size_t>(region.area()));
    }
    const ColourConversion colour = colourConversionFor(conversion, image, maps);
    const auto tasks =
        static_cast<std::size_t>((region.height + planeRowsPerTask - 1) / planeRowsPerTask);
    forEachTask(pool, tasks, [&](std::size_t task) {
        cv::Mat bgr(1, colourRun, CV_32FC3);
        cv::Mat lab(1, colourRun, CV_32FC3);
        const int first = region.y + static_cast<int>(task) * planeRowsPerTask;
        const int last = std::min(first + planeRowsPerTask, region.y + region.height);
        for (int y = first; y < last; ++y) {
            if (image.depth() == CV_8U) {
                fillBaseRow<std::uint8_t>(image, y, maps, colour, base, bgr, lab);
            } else {
                fillBaseRow<std::uint16_t>(image, y, maps, colour, base, bgr, lab);
            }
        }
    });
    return base;
}

// Vectors of the compiler's vector extensions, whose arithmetic is that of scalar code in every
// lane: four floats on any processor, eight where AVX2 is at hand. They may lie at any float
// of a row and alias it. (A typedef's attributes do not survive as a template argument, so
// the widths are passed as the structs that hold them.)
struct FourLanes {
    typedef float Vector __attribute__((vector_size(16), aligned(4), may_alias));
};
struct EightLanes {
    typedef float Vector __attribute__((vector_size(32), aligned(4), may_alias));
};
// out[i] = w[0] x centre[i] + w[1] x (minus(1)[i] + plus(1)[i]) + ... + w[r] x (minus(r)[i] +
// plus(r)[i]) for i below count, where taps(j) gives the pair minus(j), plus(j). The terms are
// added in that order for every i, by the vector loop as by the remainder's scalar one and for
// vectors of any width, so that a value never depends on where i falls, nor on the processor.
template <typename Lanes, typename Taps>
__attribute__((always_inline)) inline void symmetricFilter(const float* w, int r,
                                                           const float* centre, Taps taps,
                                                           int count, float* out) {
    typedef typename Lanes::Vector Vector;
    constexpr int lanes = sizeof(Vector) / sizeof(float);
    const auto at = [](const float* from) -> const Vector& {
        return *reinterpret_cast<const Vector*>(from);
    };
    int i = 0;
    // Four vectors of sums at a time, kept in registers over all the taps.
    for (; i + 4 * lanes <= count; i += 4 * lanes) {
        Vector sum0 = w[0] * at(centre + i);
        Vector sum1 = w[0] * at(centre + i + lanes);
        Vector sum2 = w[0] * at(centre + i + 2 * lanes);
        Vector sum3 = w[0] * at(centre + i + 3 * lanes);
        for (int j = 1; j <= r; ++j) {
            const auto [minus, plus] = taps(j);
            sum0 += w[j] * (at(minus + i) + at(plus + i));
            sum1 += w[j] * (at(minus + i + lanes) + at(plus + i + lanes));
            sum2 += w[j] * (at(minus + i + 2 * lanes) + at(plus + i + 2 * lanes));
            sum3 += w[j] * (at(minus + i + 3 * lanes) + at(plus + i + 3 * lanes));
        }
        *reinterpret_cast<Vector*>(out + i) = sum0;
        *reinterpret_cast<Vector*>(out + i + lanes) = sum1;
        *reinterpret_cast<Vector*>(out + i + 2 * lanes) = sum2;
        *reinterpret_cast<Vector*>(out + i + 3 * lanes) = sum3;
    }
    for (; i < count; ++i) {
        float sum = w[0] * centre[i];
        for (int j = 1; j <= r; ++j) {
            const auto [minus, plus] = taps(j);
            sum += w[j] * (minus[i] + plus[i]);
        }
        out[i] = sum;
    }
}

// The filter down columns, rows[j] being the row j below the centre's (j from -r to r), and
// along a row, middle[i - r] to middle[i + r] being read for i below count.
template <typename Lanes>
__attribute__((always_inline)) inline void filterDown(const float* w, int r,
                                                      const float* const* rows, int count,
                                                      float* out) {
    symmetricFilter<Lanes>(
        w, r, rows[0], [&](int j) { return std::make_pair(rows[-j], rows[j]); }, count, out);
}
template <typename Lanes>
__attribute__((always_inline)) inline void filterAlong(const float* w, int r, const float* middle,
                                                       int count, float* out) {
    symmetricFilter<Lanes>(
        w, r, middle, [&](int j) { return std::make_pair(middle - j, middle + j); }, count, out);
}

// The four features of one row from the smoothing's rows above, at and below it, each held
// from one column left of the first to one right of the last. The loop vectorises, and sqrt
// is correctly rounded in every lane as in scalar code.
__attribute__((always_inline)) inline void deriveFeatures(
    const float* __restrict up, const float* __restrict mid, const float* __restrict down,
    int count, float sigma, float* __restrict smoothing, float* __restrict gradient,
    float* __restrict larger, float* __restrict smaller) {
    const float sigma2 = sigma * sigma;
    for (int i = 1; i <= count; ++i) {
        const float gx = (mid[i + 1] - mid[i - 1]) * 0.5f;
        const float gy = (down[i] - up[i]) * 0.5f;
        const float gxx = (mid[i + 1] + mid[i - 1]) - 2.0f * mid[i];
        const float gyy = (down[i] + up[i]) - 2.0f * mid[i];
        const float gxy = ((down[i + 1] - down[i - 1]) - (up[i + 1] - up[i - 1])) * 0.25f;
        const float half = (gxx + gyy) * 0.5f;
        const float spread = (gxx - gyy) * 0.5f;
        const float root = std::sqrt(spread * spread + gxy * gxy);
        smoothing[i - 1] = mid[i];
        gradient[i - 1] = std::sqrt(gx * gx + gy * gy) * sigma;
        larger[i - 1] = (half + root) * sigma2;
        smaller[i - 1] = (half - root) * sigma2;
    }
}

// The loops of the smoothing and the derivatives, for the processor at hand.
struct Kernels {
    void (*down)(const float* w, int r, const float* const* rows, int count, float* out);
    void (*along)(const float* w, int r, const float* middle, int count, float* out);
    void (*derive)(const float* up, const float* mid, const float* down, int count, float sigma,
                   float* smoothing, float* gradient, float* larger, float* smaller);
};

void filterDown4(const float* w, int r, const float* const* rows, int count, float* out) {
    filterDown<FourLanes>(w, r, rows, count, out);
}
void filterAlong4(const float* w, int r, const float* middle, int count, float* out) {
    filterAlong<FourLanes>(w, r, middle, count, out);
}
void derive4(const float* up, const float* mid, const float* down, int count, float sigma,
             float* smoothing, float* gradient, float* larger, float* smaller) {
    deriveFeatures(up, mid, down, count, sigma, smoothing, gradient, larger, smaller);
}

#if defined(__GNUC__) && defined(__x86_64__)
// AVX2 without FMA: the same multiplications, additions and square roots, eight at a time.
__attribute__((target("avx2"))) void filterDown8(const float* w, int r, const float* const* rows,
                                                 int count, float* out) {
    filterDown<EightLanes>(w, r, rows, count, out);
}
__attribute__((target("avx2"))) void filterAlong8(const float* w, int r, const float* middle,
                                                  int count, float* out) {
    filterAlong<EightLanes>(w, r, middle, count, out);
}
__attribute__((target("avx2"))) void derive8(const float* up, const float* mid, const float* down,
                                             int count, float sigma, float* smoothing,
                                             float* gradient, float* larger, float* smaller) {
    deriveFeatures(up, mid, down, count, sigma, smoothing, gradient, larger, smaller);
}
#endif

const Kernels& kernels() {
    static const Kernels chosen = [] {
#if defined(__GNUC__) && defined(__x86_64__)
        if (__builtin_cpu_supports("avx2")) {
            return Kernels{filterDown8, filterAlong8, derive8};
        }
#endif
        return Kernels{filterDown4, filterAlong4, derive4};
    }();
    return chosen;
}

// Copies the columns [from, to) of a row held at columns [c0, c1) of an image `width` wide,
// mirroring into the image the columns that leave it; they must land in [c0, c1).
void mirroredCopy(const float* held, int c0, [[maybe_unused]] int c1, int from, int to, int width,
                  float* out) {
    const int inFrom = std::max(from, 0);
    const int inTo = std::min(to, width);
    for (int x = from; x < std::min(to, 0); ++x) {
        const int source = reflected(x, width);
        assert(source >= c0 && source < c1);
        out[x - from] = held[source - c0];
    }
    if (inTo > inFrom) {
        assert(inFrom >= c0 && inTo <= c1);
        std::memcpy(out + (inFrom - from), held + (inFrom - c0),
                    static_cast<std::size_t>(inTo - inFrom) * sizeof(float));
    }
    for (int x = std::max(from, width); x < to; ++x) {
        const int source = reflected(x, width);
        assert(source >= c0 && source < c1);
        out[x - from] = held[source - c0];
    }
}

// Buffers of one task's smoothing, kept between rows.
struct SmoothingScratch {
    std::vector<const float*> rows;
    std::vector<float> vertical;
    std::vector<float> padded;
};

// Smooths row y of base plane `b` at columns [s0, s1) of the image into out[0 .. s1 - s0):
// first down the columns, then along the row, mirroring at the image's edges. Every value is
// the same sum in the same order wherever the row and columns lie in the planes.
void smoothRow(const BasePlanes& base, std::size_t b, cv::Size image, const Smoothing& kernel,
               int y, int s0, int s1, SmoothingScratch& scratch, float* out) {
    const int r = kernel.radius;
    const float* w = kernel.weights.data();
    const int c0 = std::max(0, s0 - r);
    const int c1 = std::min(image.width, s1 + r);
    assert(c0 >= base.region.x && c1 <= base.region.x + base.region.width);

    // rows[r + j] is row y + j, mirrored into the image.
    scratch.rows.resize(2 * static_cast<std::size_t>(r) + 1);
    for (int j = -r; j <= r; ++j) {
        scratch.rows[r + j] = base.row(b, reflected(y + j, image.height)) + (c0 - base.region.x);
    }
    scratch.vertical.resize(static_cast<std::size_t>(c1 - c0));
    const Kernels& loops = kernels();
    loops.down(w, r, scratch.rows.data() + r, c1 - c0, scratch.vertical.data());

    // padded[r + i] is column s0 + i.
    const int count = s1 - s0;
    scratch.padded.resize(static_cast<std::size_t>(count) + 2 * static_cast<std::size_t>(r));
    mirroredCopy(scratch.vertical.data(), c0, c1, s0 - r, s1 + r, image.width,
                 scratch.padded.data());
    loops.along(w, r, scratch.padded.data() + r, count, out);
}

// The rows of one base channel's smoothing at one scale that the derivatives of one row read,
// each over the columns x0 - 1 .. x1 of the image, mirrored where they leave it. Rows are
// computed when first asked for and kept while the rows below still read them.
class SmoothedRows {
  public:
    explicit SmoothedRows(std::size_t length) : length(length), values(3 * length) {}

    // Row y, computed by smooth(y, out) unless it is held; a row that `keep` holds (the three
    // the current row reads) is never the one given up for it.
    template <typename Smooth>
    const float* row(int y, const int (&keep)[3], const Smooth& smooth) {
        for (int slot = 0; slot < 3; ++slot) {
            if (held[slot] == y) {
                return values.data() + slot * length;
            }
        }
        for (int slot = 0; slot < 3; ++slot) {
            if (held[slot] != keep[0] && held[slot] != keep[1] && held[slot] != keep[2]) {
                held[slot] = y;
                float* out = values.data() + slot * length;
                smooth(y, out);
                return out;
            }
        }
        assert(false);
        return nullptr;
    }

  private:
    std::size_t length;
    std::vector<float> values;
    int held[3] = {-1, -1, -1};
};

// Receives the four features of base channel `base` at scale `scale` along row y, at the
// columns the computation was asked for: features[f][i] for feature f at the i-th column.
using FeatureSink =
    std::function<void(int y, std::size_t base, std::size_t scale, const float* const* features)>;

// Computes the multiscale features of the given rows (ascending, image coordinates) at the
// columns [x0, x1), and hands them to `sink`, row by row and within a row for every base
// channel and scale, so that what the sink writes for a row stays in the cache. With a pool
// the rows are shared out in runs, and the sink is called from several threads at once for
// different rows. The base planes must cover those rows and columns widened by the halo,
// clipped to the image.
void computeFeatures(const BasePlanes& base, cv::Size image, int x0, int x1,
                     const std::vector<int>& rows, WorkerPool* pool, const FeatureSink& sink) {
    const int count = x1 - x0;
    // The smoothing's columns: one more on each side, inside the image, for the derivatives.
    const int s0 = std::max(0, x0 - 1);
    const int s1 = std::min(image.width, x1 + 1);
    const auto rowLength = static_cast<std::size_t>(count) + 2;
    // One run of rows on one thread smooths every row once; runs on a pool's threads smooth
    // the rows on either side of each run twice.
    const std::size_t runLength =
        pool == nullptr ? std::max<std::size_t>(rows.size(), 1) : featureRowsPerTask;
    const auto tasks = (rows.size() + runLength - 1) / runLength;
    const std::size_t bases = base.planes.size();
    const auto derive = kernels().derive;
    forEachTask(pool, tasks, [&](std::size_t task) {
        const std::size_t firstRow = task * runLength;
        const std::size_t lastRow = std::min(firstRow + runLength, rows.size());
        std::vector<SmoothedRows> smoothed(bases * FeatureChannels::scaleCount,
                                           SmoothedRows(rowLength));
        std::vector<float> line(static_cast<std::size_t>(s1 - s0));
        std::vector<float> values(FeatureChannels::featuresPerScale *
                                  static_cast<std::size_t>(count));
        float* features[FeatureChannels::featuresPerScale];
        for (int f = 0; f < FeatureChannels::featuresPerScale; ++f) {
            features[f] = values.data() + static_cast<std::size_t>(f) * count;
        }
        SmoothingScratch scratch;

        for (std::size_t k = firstRow; k < lastRow; ++k) {
            const int y = rows[k];
            const int keep[3] = {reflected(y - 1, image.height), y, reflected(y + 1, image.height)};
            for (std::size_t b = 0; b < bases; ++b) {
                for (std::size_t scale = 0; scale < FeatureChannels::scaleCount; ++scale) {
                    const Smoothing& kernel = smoothings()[scale];
                    const auto smooth = [&](int row, float* out) {
                        smoothRow(base, b, image, kernel, row, s0, s1, scratch, line.data());
                        mirroredCopy(line.data(), s0, s1, x0 - 1, x1 + 1, image.width, out);
                    };
                    SmoothedRows& held = smoothed[b * FeatureChannels::scaleCount + scale];
                    const float* up = held.row(keep[0], keep, smooth);
                    const float* mid = held.row(keep[1], keep, smooth);
                    const float* down = held.row(keep[2], keep, smooth);
                    derive(up, mid, down, count, kernel.sigma, features[0], features[1],
                           features[2], features[3]);
                    sink(y, b, scale, features);
                }
            }
        }
    });
}

// Writes features[f][i] through maps[f] to out[i x stride + f] for the four features.
void writeBytes(const float* const* features, const AffineMap* maps, int count, std::size_t stride,
                std::uint8_t* out) {
    constexpr int run = 256;
    std::uint8_t bytes[FeatureChannels::featuresPerScale][run];
    for (int start = 0; start < count; start += run) {
        const int n = std::min(run, count - start);
        for (int f = 0; f < FeatureChannels::featuresPerScale; ++f) {
            maps[f].bytesOf(features[f] + start, static_cast<std::size_t>(n), bytes[f]);
        }
        std::uint8_t* pixels = out + static_cast<std::size_t>(start) * stride;
        int i = 0;
#if defined(__SSE2__)
        // Sixteen pixels at a time: the four bytes of each interleaved, and stored as a word.
        const auto load = [&](int f) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes[f] + i));
        };
        for (; i + 16 <= n; i += 16) {
            const __m128i f0 = load(0);
            const __m128i f1 = load(1);
            const __m128i f2 = load(2);
            const __m128i f3 = load(3);
            const __m128i low01 = _mm_unpacklo_epi8(f0, f1);
            const __m128i high01 = _mm_unpackhi_epi8(f0, f1);
            const __m128i low23 = _mm_unpacklo_epi8(f2, f3);
            const __m128i high23 = _mm_unpackhi_epi8(f2, f3);
            __m128i words[4] = {_mm_unpacklo_epi16(low01, low23), _mm_unpackhi_epi16(low01, low23),
                                _mm_unpacklo_epi16(high01, high23),
                                _mm_unpackhi_epi16(high01, high23)};
            std::uint8_t* pixel = pixels + static_cast<std::size_t>(i) * stride;
            for (__m128i& four : words) {
                for (int t = 0; t < 4; ++t, pixel += stride) {
                    const auto word = static_cast<std::uint32_t>(_mm_cvtsi128_si32(four));
                    std::memcpy(pixel, &word, sizeof word);
                    four = _mm_srli_si128(four, 4);
                }
            }
        }
#endif
        for (; i < n; ++i) {
            std::uint8_t* pixel = pixels + static_cast<std::size_t>(i) * stride;
            for (int f = 0; f < FeatureChannels::featuresPerScale; ++f) {
                pixel[f] = bytes[f][i];
            }
        }
    }
}

// Fills the pixels of `result`, which holds the widened block `outer`, that lie outside the
// image with the pixels mirrored there; those inside, `inside`, are computed already.
void mirrorBorders(cv::Mat& result, cv::Rect outer, cv::Rect inside, cv::Size image) {
    const std::size_t pixelBytes = result.elemSize();
    for (int y = inside.y; y < inside.y + inside.height; ++y) {
        std::uint8_t* row = result.ptr<std::uint8_t>(y - outer.y);
        for (int x = outer.x; x < outer.x + outer.width; ++x) {
            if (x >= inside.x && x < inside.x + inside.width) {
                continue;
            }
            const int source = reflected(x, image.width);
            assert(source >= inside.x && source < inside.x + inside.width);
            std::memcpy(row + (x - outer.x) * pixelBytes, row + (source - outer.x) * pixelBytes,
                        pixelBytes);
        }
    }
    for (int y = outer.y; y < outer.y + outer.height; ++y) {
        if (y >= inside.y && y < inside.y + inside.height) {
            continue;
        }
        const int source = reflected(y, image.height);
        assert(source >= inside.y && source < inside.y + inside.height);
        std::memcpy(result.ptr(y - outer.y), result.ptr(source - outer.y),
                    pixelBytes * static_cast<std::size_t>(outer.width));
    }
}

// The patch channels of `inside` (image coordinates) into `result`, which holds `outer`.
template <typename T>
void copyMapped(const cv::Mat& image, const std::vector<AffineMap>& maps, cv::Rect outer,
                cv::Rect inside, cv::Mat& result) {
    const int channels = image.channels();
    bool identity = image.depth() == CV_8U;
    for (const AffineMap& map : maps) {
        identity = identity && map == AffineMap::identity();
    }
    for (int y = inside.y; y < inside.y + inside.height; ++y) {
        const T* in = image.ptr<T>(y) + static_cast<std::size_t>(inside.x) * channels;
        std::uint8_t* out = result.ptr<std::uint8_t>(y - outer.y) +
                            static_cast<std::size_t>(inside.x - outer.x) * channels;
        const std::size_t values = static_cast<std::size_t>(inside.width) * channels;
        if (identity) {
            std::memcpy(out, in, values);
            continue;
        }
        for (std::size_t i = 0; i < values; ++i) {
            out[i] = maps[i % channels].byteOf(in[i]);
        }
    }
}

// The value at `rank` of the values a histogram counts, ranks starting at 0.
int valueAtRank(const std::vector<std::uint64_t>& counts, std::uint64_t rank) {
    std::uint64_t below = 0;
    for (std::size_t value = 0; value < counts.size(); ++value) {
        below += counts[value];
        if (below > rank) {
            return static_cast<int>(value);
        }
    }
    return static_cast<int>(counts.size()) - 1;
}

// The rank of a percentile among `count` sorted values: the nearest one.
std::uint64_t rankOf(double fraction, std::uint64_t count) {
    return static_cast<std::uint64_t>(std::llround(fraction * static_cast<double>(count - 1)));
}

// Maps spanning the 0.1 and 99.9 percentiles of each channel of a 16-bit image, counted
// exactly.
std::vector<AffineMap> sixteenBitMaps(const cv::Mat& image) {
    const int channels = image.channels();
    std::vector<std::vector<std::uint64_t>> counts(static_cast<std::size_t>(channels),
                                                   std::vector<std::uint64_t>(65536, 0));
    for (int y = 0; y < image.rows; ++y) {
        const auto* row = image.ptr<std::uint16_t>(y);
        for (int x = 0; x < image.cols; ++x) {
            for (int c = 0; c < channels; ++c) {
                ++counts[c][row[x * channels + c]];
            }
        }
    }
    const auto total = static_cast<std::uint64_t>(image.total());
    std::vector<AffineMap> maps;
    for (const auto& channel : counts) {
        maps.push_back(AffineMap::spanning(valueAtRank(channel, rankOf(lowFraction, total)),
                                           valueAtRank(channel, rankOf(highFraction, total))));
    }
    return maps;
}

// The sampled positions along one side of the image: offset + k x step below `length`.
struct SampleLine {
    int step;
    int offset;
    int count;

    // The index of the first sample at or after `position`.
    int firstFrom(int position) const {
        if (position <= offset) {
            return 0;
        }
        return (position - offset + step - 1) / step;
    }
};

SampleLine sampleLine(int length, int step) {
    const int offset = std::min(step / 2, length - 1);
    return SampleLine{step, offset, (length - offset + step - 1) / step};
}

}  // namespace

FeatureChannels::FeatureChannels(FeatureKind kind, int inputChannels, int inputDepth,
                                 std::vector<AffineMap> inputMaps,
                                 std::vector<AffineMap> featureMaps, LabConversion lab)
    : featureKind(kind),
      channels(inputChannels),
      depth(inputDepth),
      inputs(std::move(inputMaps)),
      features(std::move(featureMaps)),
      lab(lab) {
    checkChannelsAndDepth(inputChannels, inputDepth);
    if (inputs.size() != static_cast<std::size_t>(inputChannels)) {
        throw std::invalid_argument("feature channels need one input map per input channel: " +
                                    std::to_string(inputChannels) + " channels, " +
                                    std::to_string(inputs.size()) + " maps");
    }
    const std::size_t expected = kind == FeatureKind::patch ? 0 : channelCount();
    if (features.size() != expected) {
        throw std::invalid_argument(std::string(nameOf(kind)) + " channels need " +
                                    std::to_string(expected) + " feature maps, not " +
                                    std::to_string(features.size()));
    }
}

std::uint32_t FeatureChannels::channelCountFor(FeatureKind kind, int inputChannels) {
    checkChannelsAndDepth(inputChannels, CV_8U);
    // The count that model files are checked against, which knows no images.
    return featureChannelCount(kind, static_cast<std::uint32_t>(inputChannels));
}

int FeatureChannels::halo() const {
    return featureKind == FeatureKind::patch ? 0 : multiscaleHalo();
}

cv::Mat FeatureChannels::compute(const cv::Mat& image, cv::Rect block, int margin,
                                 WorkerPool* pool) const {
    if (image.type() != CV_MAKETYPE(depth, channels)) {
        throw std::invalid_argument("feature channels for " + std::to_string(channels) +
                                    "-channel images of depth " + std::to_string(depth) +
                                    " cannot take an image of " + std::to_string(image.channels()) +
                                    " channels of depth " + std::to_string(image.depth()));
    }
    const cv::Rect whole(0, 0, image.cols, image.rows);
    if (block.width < 1 || block.height < 1 || (block & whole) != block) {
        throw std::invalid_argument(
            "the block to compute feature channels on must be non-empty "
            "and inside the image");
    }
    if (margin < 0) {
        throw std::invalid_argument("the margin of a block must not be negative");
    }
    const cv::Rect outer(block.x - margin, block.y - margin, block.width + 2 * margin,
                         block.height + 2 * margin);
    const cv::Rect inside = outer & whole;
    const auto count = static_cast<int>(channelCount());
    cv::Mat result(outer.height, outer.width, CV_8UC(count));

    if (featureKind == FeatureKind::patch) {
        if (depth == CV_8U) {
            copyMapped<std::uint8_t>(image, inputs, outer, inside, result);
        } else {
            copyMapped<std::uint16_t>(image, inputs, outer, inside, result);
        }
    } else {
        const int reach = halo();
        const cv::Rect region = cv::Rect(inside.x - reach, inside.y - reach,
                                         inside.width + 2 * reach, inside.height + 2 * reach) &
                                whole;
        const BasePlanes base = basePlanesOf(image, region, inputs, lab, pool);
        std::vector<int> rows;
        for (int y = inside.y; y < inside.y + inside.height; ++y) {
            rows.push_back(y);
        }
        const auto pixelBytes = static_cast<std::size_t>(count);
        computeFeatures(base, image.size(), inside.x, inside.x + inside.width, rows, pool,
                        [&](int y, std::size_t b, std::size_t scale, const float* const* values) {
                            const std::size_t first = b * perBase + scale * featuresPerScale;
                            std::uint8_t* out = result.ptr<std::uint8_t>(y - outer.y) +
                                                (inside.x - outer.x) * pixelBytes + first;
                            writeBytes(values, features.data() + first, inside.width, pixelBytes,
                                       out);
                        });
    }
    mirrorBorders(result, outer, inside, image.size());
    return result;
}

FeatureChannels FeatureChannels::fitted(FeatureKind kind, const cv::Mat& image, WorkerPool* pool,
                                        LabConversion lab) {
    if (image.empty()) {
        throw std::invalid_argument("feature channels cannot be fitted to an empty image");
    }
    checkChannelsAndDepth(image.channels(), image.depth());
    std::vector<AffineMap> inputMaps =
        image.depth() == CV_8U ? std::vector<AffineMap>(static_cast<std::size_t>(image.channels()))
                               : sixteenBitMaps(image);
    if (kind == FeatureKind::patch) {
        return FeatureChannels(kind, image.channels(), image.depth(), std::move(inputMaps), {},
                               lab);
    }

    // The smallest step of a regular grid that samples at most fittingSamples pixels.
    int step = 1;
    while (static_cast<std::size_t>(sampleLine(image.cols, step).count) *
               static_cast<std::size_t>(sampleLine(image.rows, step).count) >
           fittingSamples) {
        ++step;
    }
    const SampleLine across = sampleLine(image.cols, step);
    const SampleLine down = sampleLine(image.rows, step);
    const std::size_t sampleCount =
        static_cast<std::size_t>(across.count) * static_cast<std::size_t>(down.count);
    const std::uint32_t outputs = channelCountFor(kind, image.channels());
    std::vector<std::vector<float>> samples(outputs, std::vector<float>(sampleCount));

    const cv::Rect whole(0, 0, image.cols, image.rows);
    const int reach = multiscaleHalo();
    for (int tileY = 0; tileY < image.rows; tileY += fittingTile) {
        const int tileBottom = std::min(image.rows, tileY + fittingTile);
        std::vector<int> rows;
        for (int k = down.firstFrom(tileY); k < down.count; ++k) {
            const int y = down.offset + k * step;
            if (y >= tileBottom) {
                break;
            }
            rows.push_back(y);
        }
        if (rows.empty()) {
            continue;
        }
        for (int tileX = 0; tileX < image.cols; tileX += fittingTile) {
            const int tileRight = std::min(image.cols, tileX + fittingTile);
            const int firstColumn = across.firstFrom(tileX);
            if (firstColumn >= across.count || across.offset + firstColumn * step >= tileRight) {
                continue;
            }
            const cv::Rect region =
                cv::Rect(tileX - reach, rows.front() - reach, tileRight - tileX + 2 * reach,
                         rows.back() - rows.front() + 1 + 2 * reach) &
                whole;
            const BasePlanes base = basePlanesOf(image, region, inputMaps, lab, pool);
            computeFeatures(
                base, image.size(), tileX, tileRight, rows, pool,
                [&](int y, std::size_t b, std::size_t scale, const float* const* values) {
                    const std::size_t row = static_cast<std::size_t>((y - down.offset) / step);
                    const std::size_t first = b * perBase + scale * featuresPerScale;
                    for (int k = firstColumn; k < across.count; ++k) {
                        const int x = across.offset + k * step;
                        if (x >= tileRight) {
                            break;
                        }
                        const std::size_t slot = row * across.count + k;
                        for (int f = 0; f < featuresPerScale; ++f) {
                            samples[first + f][slot] = values[f][x - tileX];
                        }
                    }
                });
        }
    }

    std::vector<AffineMap> featureMaps;
    const std::uint64_t low = rankOf(lowFraction, sampleCount);
    const std::uint64_t high = rankOf(highFraction, sampleCount);
    for (std::vector<float>& values : samples) {
        std::nth_element(values.begin(), values.begin() + low, values.end());
        const float lowValue = values[low];
        std::nth_element(values.begin() + low, values.begin() + high, values.end());
        featureMaps.push_back(AffineMap::spanning(lowValue, values[high]));
        values = std::vector<float>();
    }
    return FeatureChannels(kind, image.channels(), image.depth(), std::move(inputMaps),
                           std::move(featureMaps), lab);
}

}  // namespace tamrel
