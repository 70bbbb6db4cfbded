#include "features/IFeatureVector.h"

namespace tamrel {

IFeatureVector::~IFeatureVector() = default;

}  // namespace tamrel
