#include "forest/IClassifier.h"

#include "forest/RandomGenerator.h"

namespace tamrel {

IClassifier::IClassifier(std::uint32_t labelCount, bool balanceLabels)
    : labelCount(labelCount), labelHistogram(labelCount), balanceLabels(balanceLabels) {
    labelHistogram.fill(1.0);
    RandomGenerator::seedFromClock();
}

IClassifier::IClassifier(std::uint32_t labelCount, bool balanceLabels, KeepGenerator)
    : labelCount(labelCount), labelHistogram(labelCount), balanceLabels(balanceLabels) {
    labelHistogram.fill(1.0);
}

IClassifier::~IClassifier() = default;

}  // namespace tamrel
