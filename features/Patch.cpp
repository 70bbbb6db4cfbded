#include "features/Patch.h"

#include <cassert>

namespace tamrel {

Patch::Patch(const cv::Mat& image, int x, int y, int size)
    : x(x), y(y), width(size), height(size), image(&image) {
    assert(image.type() == CV_8UC3);
}

Patch::~Patch() {
    image = nullptr;
}

std::unique_ptr<IFeatureVector> Patch::clone() const {
    return std::make_unique<Patch>(*this);
}

double Patch::value(std::uint32_t index) const {
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    const std::uint32_t dx = index % w;
    const std::uint32_t rows = index / w;
    const std::uint32_t dy = rows % h;
    const std::uint32_t channel = rows / h;
    return pixel(static_cast<int>(dx), static_cast<int>(dy), static_cast<int>(channel));
}

}  // namespace tamrel
