#pragma once

#include <cstdint>
#include <memory>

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
};

}  // namespace tamrel
