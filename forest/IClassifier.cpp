/*
 * Builds the base state of a classifier, its label counts and balancing switch, either reseeding
 * the shared generator or leaving its sequence undisturbed.
 */
#include "forest/IClassifier.h"

#include "forest/LabelCounts.h"
#include "forest/RandomGenerator.h"

namespace tamrel {

IClassifier::IClassifier(std::uint32_t labelCount, bool balanceLabels)
    : labelCount(labelCount), labelHistogram(labelCount), balanceLabels(balanceLabels) {
    // Starting above zero lets balancing divide by the count of a label never trained.
    labelHistogram.fill(LabelCounts::initial);
    RandomGenerator::seedFromClock();
}

// The unnamed tag carries no data; it only selects this overload.
IClassifier::IClassifier(std::uint32_t labelCount, bool balanceLabels, KeepGenerator)
    : labelCount(labelCount), labelHistogram(labelCount), balanceLabels(balanceLabels) {
    labelHistogram.fill(LabelCounts::initial);
}

IClassifier::~IClassifier() = default;

}  // namespace tamrel
