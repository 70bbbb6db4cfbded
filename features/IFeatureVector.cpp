/*
 * By default a vector offers no byte window and leaves the argument untouched.
 */
#include "features/IFeatureVector.h"

namespace tamrel {

IFeatureVector::~IFeatureVector() = default;

bool IFeatureVector::byteWindow(ByteWindow&) const {
    return false;
}

}  // namespace tamrel
