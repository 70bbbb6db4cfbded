#pragma once

#include <memory>

#include "features/ByteWindow.h"
#include "features/IFeatureVector.h"

namespace tamrel {

// A byte window presented as a feature vector: component i is window.byteAt(i). It lets the
// trees themselves walk a window, where a forest needs them to (to grow them, or for trees that
// no layout serves). Like the window, it owns nothing.
class WindowVector final : public IFeatureVector {
  public:
    explicit WindowVector(const ByteWindow& window) : window(window) {}

    std::unique_ptr<IFeatureVector> clone() const override;
    double value(std::uint32_t index) const override { return window.byteAt(index); }
    std::int32_t size() const override {
        return static_cast<std::int32_t>(window.shape.componentCount());
    }
    bool byteWindow(ByteWindow& out) const override;

  private:
    ByteWindow window;
};

}  // namespace tamrel
