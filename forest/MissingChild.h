#pragma once

namespace tamrel {

// What a tree contributes to a posterior when the walk of a feature vector ends at a child that
// training never created.
enum class MissingChild {
    // The uniform distribution over every label: the two-image run's rule, and that of models
    // that record no other.
    uniform,
    // The counts of the last node the walk reached, an inner node's being the sums of its
    // subtree's leaves: the tree says what it knows where it stopped, and labels that were
    // never trained get nothing.
    parentCounts,
};

}  // namespace tamrel
