#pragma once

#include <cstdint>
#include <memory>

#include "features/ByteWindow.h"

namespace tamrel {

// A fixed-length sequence of real values read by flat index: what the forest classifies.
class IFeatureVector {
  public:
    virtual ~IFeatureVector();
    // A new heap copy of this vector.
    virtual std::unique_ptr<IFeatureVector> clone() const = 0;
    // The component at the flat index; the index must be below size().
    virtual double value(std::uint32_t index) const = 0;
    // The number of components.
    virtual std::int32_t size() const = 0;
    // When the components are the bytes of a window in memory, component i being
    // window.byteAt(i), fills `window` and returns true; a forest then reads the bytes
    // directly instead of calling value(). Vectors that are not such a window return false.
    virtual bool byteWindow(ByteWindow& window) const;
};

}  // namespace tamrel
