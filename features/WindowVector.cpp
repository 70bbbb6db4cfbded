/*
 * Clones and returned windows share the original's bytes, which must outlive them all.
 */
#include "features/WindowVector.h"

namespace tamrel {

std::unique_ptr<IFeatureVector> WindowVector::clone() const {
    return std::make_unique<WindowVector>(*this);
}

bool WindowVector::byteWindow(ByteWindow& out) const {
    out = window;
    return true;
}

}  // namespace tamrel
