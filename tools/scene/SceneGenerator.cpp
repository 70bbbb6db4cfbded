#include "tools/scene/SceneGenerator.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "forest/SplitMix.h"

namespace tamrel {
namespace {

// Positions are kept in 1/256 pixel so that no floating point (and no libm) is needed.
constexpr std::int64_t kSub = 256;
constexpr int kSubShift = 8;

// About this many cells whatever the size, so that a large scene is a scaled-up small one.
constexpr std::int64_t kTargetCells = 40;

/// SplitMix64: tiny, fast and the same on every machine.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() { return tamrel::splitMix64(state_); }

    /// A value in [lo, hi]; the modulo bias is far below anything visible.
    std::int64_t between(std::int64_t lo, std::int64_t hi) {
        return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
    }

  private:
    std::uint64_t state_;
};

/// A well-mixed 32-bit value per pixel, for noise that needs no state.
std::uint32_t pixelHash(std::uint32_t x, std::uint32_t y, std::uint32_t salt) {
    std::uint32_t h = salt ^ (x * 0x9E3779B1u);
    h = (h ^ (h >> 15)) * 0x85EBCA77u;
    h ^= y * 0xC2B2AE3Du;
    h = (h ^ (h >> 16)) * 0x7FEB352Du;
    h = (h ^ (h >> 15)) * 0x846CA68Bu;
    return h ^ (h >> 16);
}

int floorMod(int a, int b) {
    int m = a % b;
    return m < 0 ? m + b : m;
}

std::int64_t isqrt(std::int64_t n) {
    std::int64_t r = 0;
    while ((r + 1) * (r + 1) <= n) {
        ++r;
    }
    return r;
}

/// Triangle wave of period p: 255 at multiples of p, 0 half-way between.
int tri(int t, int p) {
    return std::abs(2 * floorMod(t, p) - p) * 255 / p;
}

/// One octave of a smooth displacement field: value noise on a square lattice, interpolated
/// with smoothstep weights in fixed point.
class WarpLayer {
  public:
    WarpLayer(int width, int height, int spacing, std::int64_t amplitude, Rng& rng)
        : amplitude_(amplitude), cols_(width / spacing + 2) {
        const int rows = height / spacing + 2;
        // Node values are kept non-negative so that the interpolation shifts only positives.
        dx_.resize(static_cast<std::size_t>(cols_) * rows);
        dy_.resize(dx_.size());
        for (std::size_t i = 0; i < dx_.size(); ++i) {
            dx_[i] = rng.between(0, 2 * amplitude);
            dy_[i] = rng.between(0, 2 * amplitude);
        }
        axis(width, spacing, xi_, xw_);
        axis(height, spacing, yi_, yw_);
    }

    /// Adds the displacement along row y, in 1/256 pixel, to dx[0..width) and dy[0..width);
    /// scratch is resized as needed.
    void addRow(int y, std::int64_t* dx, std::int64_t* dy,
                std::vector<std::int64_t>& scratch) const {
        // Interpolating the two lattice rows once leaves one lerp per pixel and field.
        const std::int64_t wy = yw_[y];
        const std::size_t top = static_cast<std::size_t>(yi_[y]) * cols_;
        scratch.resize(2 * static_cast<std::size_t>(cols_));
        std::int64_t* rx = scratch.data();
        std::int64_t* ry = rx + cols_;
        for (int i = 0; i < cols_; ++i) {
            rx[i] = dx_[top + i] * (kSub - wy) + dx_[top + cols_ + i] * wy;
            ry[i] = dy_[top + i] * (kSub - wy) + dy_[top + cols_ + i] * wy;
        }
        const int width = static_cast<int>(xi_.size());
        for (int x = 0; x < width; ++x) {
            const int i = xi_[x];
            const std::int64_t wx = xw_[x];
            dx[x] += ((rx[i] * (kSub - wx) + rx[i + 1] * wx) >> (2 * kSubShift)) - amplitude_;
            dy[x] += ((ry[i] * (kSub - wx) + ry[i + 1] * wx) >> (2 * kSubShift)) - amplitude_;
        }
    }

  private:
    // Lattice index and smoothstep weight (0..255) of every coordinate along one axis.
    static void axis(int size, int spacing, std::vector<int>& index, std::vector<int>& weight) {
        index.resize(size);
        weight.resize(size);
        for (int i = 0; i < size; ++i) {
            const int f = (i % spacing) * 256 / spacing;
            index[i] = i / spacing;
            weight[i] = f * f * (768 - 2 * f) / 65536;
        }
    }

    std::int64_t amplitude_;
    int cols_;
    std::vector<std::int64_t> dx_, dy_;
    std::vector<int> xi_, xw_, yi_, yw_;
};

/// One Voronoi cell: its seed point (1/256 pixel), label and brightness offset.
struct Cell {
    std::int64_t x, y;
    int label;
    int tint;
};

/// The seed points on a jittered grid that tiles the image, with two rings of cells around it
/// so that warped positions near the border still find all their neighbours.
class CellGrid {
  public:
    CellGrid(int width, int height, Rng& rng) {
        const std::int64_t side =
            std::max<std::int64_t>(1, isqrt(std::int64_t{width} * height / kTargetCells));
        nx_ = static_cast<int>(std::max<std::int64_t>(1, (width + side / 2) / side));
        ny_ = static_cast<int>(std::max<std::int64_t>(1, (height + side / 2) / side));
        cw_ = static_cast<int>(width * kSub / nx_);
        ch_ = static_cast<int>(height * kSub / ny_);

        // Every label goes to about the same number of inner cells, so all nine are seen.
        std::vector<int> labels(static_cast<std::size_t>(nx_) * ny_);
        for (std::size_t i = 0; i < labels.size(); ++i) {
            labels[i] = static_cast<int>(i % SceneGenerator::kLabelCount);
        }
        for (std::size_t i = labels.size(); i > 1; --i) {
            std::swap(labels[i - 1], labels[static_cast<std::size_t>(rng.between(0, i - 1))]);
        }

        // Jitter within the middle 60% of each cell keeps the 3x3 neighbour search exact (cells are
        // near square).
        stride_ = nx_ + 2 * kRing;
        cells_.resize(static_cast<std::size_t>(stride_) * (ny_ + 2 * kRing));
        for (int gy = -kRing; gy < ny_ + kRing; ++gy) {
            for (int gx = -kRing; gx < nx_ + kRing; ++gx) {
                Cell& c = cells_[index(gx, gy)];
                c.x = std::int64_t{gx} * cw_ + rng.between(cw_ * 2 / 10, cw_ * 8 / 10);
                c.y = std::int64_t{gy} * ch_ + rng.between(ch_ * 2 / 10, ch_ * 8 / 10);
                const bool inner = gx >= 0 && gx < nx_ && gy >= 0 && gy < ny_;
                c.label = inner ? labels[static_cast<std::size_t>(gy) * nx_ + gx]
                                : static_cast<int>(rng.between(0, SceneGenerator::kLabelCount - 1));
                c.tint = static_cast<int>(rng.between(-10, 10));
            }
        }
    }

    /// The cell whose seed is nearest to (qx, qy), in 1/256 pixel.
    const Cell& nearest(std::int64_t qx, std::int64_t qy) const {
        const Cell* row = &cells_[index(cellOf(qx, cw_, nx_) - 1, cellOf(qy, ch_, ny_) - 1)];
        const Cell* best = row;
        std::int64_t bestDist = -1;
        for (int j = 0; j < 3; ++j, row += stride_) {
            for (int i = 0; i < 3; ++i) {
                const std::int64_t ex = row[i].x - qx, ey = row[i].y - qy;
                const std::int64_t d = ex * ex + ey * ey;
                if (bestDist < 0 || d < bestDist) {
                    best = &row[i];
                    bestDist = d;
                }
            }
        }
        return *best;
    }

  private:
    static constexpr int kRing = 2;

    // The cell along one axis, clamped to the inner ring; positions fit in 32 bits, and a 32-bit
    // division is much cheaper than a 64-bit one.
    static int cellOf(std::int64_t q, int size, int count) {
        if (q < 0) {
            return -1;
        }
        return std::min(count, static_cast<int>(q) / size);
    }

    std::size_t index(int gx, int gy) const {
        return static_cast<std::size_t>(gy + kRing) * stride_ + (gx + kRing);
    }

    int nx_ = 1, ny_ = 1, stride_ = 1;
    int cw_ = kSub, ch_ = kSub;
    std::vector<Cell> cells_;
};

struct Bgr {
    int b, g, r;
};

/// The colour of a pixel of the given label before noise. Labels 0/1, 3/6 and 5/8 share a hue
/// and differ only in texture; every period is between 4 and 14 pixels so a 13x13 patch sees it.
Bgr texture(int label, int x, int y, std::uint32_t h) {
    switch (label) {
        case 0:  // Flat green; its strong noise comes from the caller.
            return {70, 150, 70};
        case 1: {  // Green stripes at about 27 degrees, period ~9 pixels.
            const int m = (tri(2 * x + y, 20) - 128) * 45 / 128;
            return {65 + m, 145 + m, 75 + m};
        }
        case 2: {  // Red diamond checkerboard, squares ~6 pixels across.
            const bool on = ((x + y) / 8 + (x - y + (1 << 20)) / 8) % 2 == 0;
            return on ? Bgr{50, 60, 205} : Bgr{95, 135, 240};
        }
        case 3: {  // Light dots on navy, staggered rows 9 pixels apart.
            const int row = y / 9;
            const int cx = (x + (row % 2) * 4) % 9 - 4, cy = y % 9 - 4;
            return cx * cx + cy * cy <= 5 ? Bgr{230, 190, 140} : Bgr{125, 50, 25};
        }
        case 4: {  // Sand with a sawtooth ramp down the rows, period 14.
            const int f = 150 + (y % 14) * 105 / 13;
            return {60 * f / 255, 190 * f / 255, 225 * f / 255};
        }
        case 5: {  // Grey with salt and pepper grains.
            const std::uint32_t s = ((h ^ (h >> 13)) * 0x5BD1E995u) >> 24;
            const int v = s < 30 ? 235 : (s < 60 ? 30 : 125);
            return {v, v, v};
        }
        case 6: {  // Navy with wavy horizontal lines, period 8.
            const int t = y * 32 + tri(x, 16) * 4 * 32 / 255;
            const int m = (tri(t, 8 * 32) - 128) * 55 / 128;
            return {150 + m, 75 + m, 35 + m};
        }
        case 7: {  // Purple with a dark cross-hatch, period 12.
            const bool line = (x + y) % 12 < 3 || (x - y + (1 << 20)) % 12 < 3;
            return line ? Bgr{95, 25, 85} : Bgr{185, 85, 170};
        }
        default: {  // Grey bricks 14x7 with dark mortar.
            const int row = y / 7;
            const bool mortar = y % 7 < 2 || (x + (row % 2) * 7) % 14 < 2;
            return mortar ? Bgr{70, 70, 75} : Bgr{150, 145, 140};
        }
    }
}

std::uint8_t clampByte(int v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

/// A small noise term of -4..3 from one byte of the pixel hash.
int channelNoise(std::uint32_t h, int shift) {
    return (static_cast<int>((h >> shift) & 0xFF) - 128) * 4 / 128;
}

}  // namespace

SceneGenerator::Scene SceneGenerator::generate(int width, int height, std::uint64_t seed) {
    if (width < 1 || height < 1) {
        throw std::invalid_argument("SceneGenerator: width and height must be at least 1");
    }
    Rng rng(seed);
    const CellGrid grid(width, height, rng);

    // Three octaves bend the cell borders: broad swings plus finer wiggles, all scaled to the
    // cell size so that the scene looks alike at every resolution.
    const std::int64_t side =
        std::max<std::int64_t>(2, isqrt(std::int64_t{width} * height / kTargetCells));
    std::vector<WarpLayer> warp;
    warp.emplace_back(width, height, static_cast<int>(side), side * kSub * 35 / 100, rng);
    warp.emplace_back(width, height, static_cast<int>(std::max<std::int64_t>(2, side / 2)),
                      side * kSub * 15 / 100, rng);
    warp.emplace_back(width, height, static_cast<int>(std::max<std::int64_t>(2, side / 4)),
                      side * kSub * 8 / 100, rng);
    const auto salt = static_cast<std::uint32_t>(rng.next());

    Scene scene{cv::Mat(height, width, CV_8UC3), cv::Mat(height, width, CV_8UC3)};
    // Every pixel depends only on its coordinates, so rows may be made in any order and thread.
    cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
        std::vector<std::int64_t> dx(static_cast<std::size_t>(width));
        std::vector<std::int64_t> dy(dx.size());
        std::vector<std::int64_t> scratch;
        for (int y = rows.start; y < rows.end; ++y) {
            std::fill(dx.begin(), dx.end(), 0);
            std::fill(dy.begin(), dy.end(), 0);
            for (const WarpLayer& layer : warp) {
                layer.addRow(y, dx.data(), dy.data(), scratch);
            }
            std::uint8_t* img = scene.image.ptr<std::uint8_t>(y);
            std::uint8_t* gt = scene.groundTruth.ptr<std::uint8_t>(y);
            for (int x = 0; x < width; ++x) {
                const Cell& cell =
                    grid.nearest(x * kSub + kSub / 2 + dx[x], y * kSub + kSub / 2 + dy[x]);
                const std::uint32_t h =
                    pixelHash(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), salt);
                const Bgr c = texture(cell.label, x, y, h);

                // A shared and a per-channel noise term, so that no region is flat; the flat
                // label gets more so that it is not the one trivially smooth region.
                const int amp = cell.label == 0 ? 24 : 10;
                const int base = cell.tint + (static_cast<int>(h >> 24) - 128) * amp / 128;
                img[3 * x + 0] = clampByte(c.b + base + channelNoise(h, 0));
                img[3 * x + 1] = clampByte(c.g + base + channelNoise(h, 8));
                img[3 * x + 2] = clampByte(c.r + base + channelNoise(h, 16));
                gt[3 * x + 0] = static_cast<std::uint8_t>(cell.label);
                gt[3 * x + 1] = 0;
                gt[3 * x + 2] = 0;
            }
        }
    });
    return scene;
}

}  // namespace tamrel
