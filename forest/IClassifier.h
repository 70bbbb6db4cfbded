#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "features/IFeatureVector.h"
#include "histogram/Histogram.h"

namespace tamrel {

// A classifier that learns from (feature vector, label) samples one at a time and gives a label
// distribution for a feature vector. It keeps how often each label was seen in training,
// starting from one for every label, and a switch that divides by those frequencies.
class IClassifier {
  public:
    // Counts every label once and seeds the process-wide generator from the clock.
    IClassifier(std::uint32_t labelCount, bool balanceLabels);
    // Counts every label once and leaves the generator alone, for classifiers that do not
    // draw from it.
    struct KeepGenerator {};
    IClassifier(std::uint32_t labelCount, bool balanceLabels, KeepGenerator);
    // Copies the label counts and the switch; does not seed the generator.
    IClassifier(const IClassifier& other) = default;
    IClassifier& operator=(const IClassifier&) = delete;
    virtual ~IClassifier();

    // Learns one sample.
    virtual void train(const IFeatureVector& featureVector, std::uint32_t label) = 0;
    // The label distribution for `featureVector`: a new histogram of labelCount bins.
    virtual Histogram posterior(const IFeatureVector& featureVector) const = 0;
    // Replaces what the classifier has learnt with the content of the file at `path`. Throws
    // when the file cannot be read, and then keeps everything it held before.
    virtual void load(const std::string& path) = 0;
    // Writes what the classifier has learnt to the file baseName + ".rf", replacing it only
    // once the new file is complete. Throws when the file cannot be written.
    virtual void save(const std::string& baseName) = 0;
    // A new copy of this classifier, owned by the caller.
    virtual std::unique_ptr<IClassifier> clone() const = 0;
    // Forgets what was learnt, keeping the label counts.
    virtual void reset() = 0;

    // The first most probable label, or Histogram::noLabel when no bin exceeds -1.0.
    std::uint32_t classify(const IFeatureVector& featureVector) const {
        return mostProbableLabel(featureVector);
    }
    // Turns label balancing on or off from the next posterior on.
    void setBalanceLabels(bool value) { balanceLabels = value; }

    std::uint32_t getLabelCount() const { return labelCount; }
    const Histogram& getLabelHistogram() const { return labelHistogram; }
    bool getBalanceLabels() const { return balanceLabels; }

  protected:
    // What classify returns: the argmax of the posterior. A classifier may compute it without
    // building the posterior histogram, as long as the label is the same.
    virtual std::uint32_t mostProbableLabel(const IFeatureVector& featureVector) const {
        return posterior(featureVector).argmax();
    }

    std::uint32_t labelCount;
    Histogram labelHistogram;
    bool balanceLabels;
};

}  // namespace tamrel
