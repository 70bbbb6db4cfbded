#pragma once

#include <exception>

namespace tamrel {

// Thrown by the element-wise operations of Histogram when the two histograms differ in size.
// Carries no message of its own: what() is the standard exception's default text.
class HistogramOperationError : public std::exception {
  public:
    HistogramOperationError() = default;
};

}  // namespace tamrel
