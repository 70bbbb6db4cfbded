/*
 * Presents a square of image pixels as a flat vector without copying them. The constructor fixes
 * the address of the top-left pixel and fetches a table of byte offsets from it, shared by patches
 * of equal shape on one thread; reading a component adds the two.
 */
#include "features/Patch.h"

#include <cassert>
#include <memory>
#include <vector>

namespace tamrel {

namespace {

struct OffsetTable {
    int width;
    int height;
    int channels;
    std::size_t rowBytes;
    std::vector<std::uint32_t> offsets;
};

}  // namespace

// Each table sits in its own heap block, so `last` and the pointers held by patches survive growth
// of the vector. They die with the thread, which a patch must therefore not outlive.
const std::uint32_t* Patch::offsetTable(int width, int height, int channels, std::size_t rowBytes) {
    // A run uses one size on one image, so the table of the last patch nearly always serves.
    thread_local std::vector<std::unique_ptr<OffsetTable>> tables;
    thread_local const OffsetTable* last = nullptr;
    const auto matches = [&](const OffsetTable& table) {
        return table.width == width && table.height == height && table.channels == channels &&
               table.rowBytes == rowBytes;
    };
    if (last != nullptr && matches(*last)) {
        return last->offsets.data();
    }
    for (const auto& table : tables) {
        if (matches(*table)) {
            last = table.get();
            return last->offsets.data();
        }
    }
    auto table = std::make_unique<OffsetTable>(OffsetTable{width, height, channels, rowBytes, {}});
    for (int channel = 0; channel < channels; ++channel) {
        for (int dy = 0; dy < height; ++dy) {
            for (int dx = 0; dx < width; ++dx) {
                // With 3 x 3 pixels, 3 channels and 300-byte rows, channel 1, dy 2, dx 1 is index
                // 16 and offset 600 + 3 + 1 = 604.
                table->offsets.push_back(
                    static_cast<std::uint32_t>(dy * rowBytes + dx * channels + channel));
            }
        }
    }
    tables.push_back(std::move(table));
    last = tables.back().get();
    return last->offsets.data();
}

// The whole window must lie inside the image: size 4 at x = 10 covers columns 8 to 11.
Patch::Patch(const cv::Mat& image, int x, int y, int size)
    : x(x),
      y(y),
      width(size),
      height(size),
      channels(image.channels()),
      image(&image),
      origin(image.ptr<unsigned char>(y - size / 2) + (x - size / 2) * image.channels()),
      offsets(offsetTable(size, size, image.channels(), image.step[0])) {
    // Offsets count one byte per channel value.
    assert(image.depth() == CV_8U);
}

Patch::~Patch() {
    image = nullptr;
}

std::unique_ptr<IFeatureVector> Patch::clone() const {
    // The copy shares the image and the offset table.
    return std::make_unique<Patch>(*this);
}

bool Patch::byteWindow(ByteWindow& window) const {
    window.origin = origin;
    window.rowStride = static_cast<std::ptrdiff_t>(image->step[0]);
    window.shape =
        WindowShape{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(channels)};
    return true;
}

}  // namespace tamrel
