/*
 * Does the arithmetic and the text form of a fixed-size array of doubles. Assignment and moves can
 * change the size; the arithmetic never does, and the element-wise operators refuse a different
 * one. The total is set by construction, assignment and normalize alone, so after other changes to
 * the bins it is not their current sum. The text form holds no bin count, so a histogram must have
 * its size before it is read into.
 */
#include "histogram/Histogram.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <istream>
#include <ostream>
#include <utility>

#include "histogram/HistogramOperationError.h"

namespace tamrel {

Histogram::Histogram(std::uint32_t size) : bins(new double[size]()), size(size), total(1.0) {}

// bins is declared before size and so initialised first; its length must therefore come from
// other.size.
Histogram::Histogram(const Histogram& other)
    : bins(new double[other.size]), size(other.size), total(other.total) {
    std::copy(other.bins.get(), other.bins.get() + size, bins.get());
}

Histogram::Histogram(Histogram&& other) noexcept
    : bins(std::move(other.bins)), size(other.size), total(other.total) {
    // With size 0 the loops over the emptied histogram do nothing instead of following a null
    // pointer.
    other.size = 0;
}

Histogram& Histogram::operator=(Histogram&& other) noexcept {
    bins = std::move(other.bins);
    size = other.size;
    total = other.total;
    other.size = 0;
    return *this;
}

Histogram& Histogram::operator=(const Histogram& other) {
    if (this == &other) {
        return *this;
    }
    if (size != other.size) {
        // The new array is allocated before the old one is released, so a failed allocation leaves
        // this histogram as it was.
        bins.reset(new double[other.size]);
        size = other.size;
    }
    std::copy(other.bins.get(), other.bins.get() + size, bins.get());
    total = other.total;
    return *this;
}

Histogram::~Histogram() = default;

Histogram& Histogram::fill(double value) {
    std::fill(bins.get(), bins.get() + size, value);
    return *this;
}

double Histogram::sum() const {
    double result = 0.0;
    for (std::uint32_t i = 0; i < size; ++i) {
        result += bins[i];
    }
    return result;
}

Histogram& Histogram::normalize() {
    total = sum();
    // Bins 2, 0, 6 become 0.25, 0, 0.75 with total 8. An empty histogram keeps its zeros instead
    // of dividing by 0, and its total becomes 0.
    if (total > 1e-9) {
        for (std::uint32_t i = 0; i < size; ++i) {
            bins[i] /= total;
        }
    }
    return *this;
}

std::uint32_t Histogram::argmaxOf(const double* values, std::uint32_t size) {
    double best = -1.0;
    std::uint32_t result = noLabel;
    for (std::uint32_t i = 0; i < size; ++i) {
        // The strict comparison gives ties to the lowest index, so 0, 3, 3 yields 1; a NaN never
        // wins.
        if (values[i] > best) {
            best = values[i];
            result = i;
        }
    }
    return result;
}

Histogram& Histogram::operator+=(const Histogram& other) {
    if (other.size != size) {
        throw HistogramOperationError();
    }
    for (std::uint32_t i = 0; i < size; ++i) {
        bins[i] = other.bins[i] + bins[i];
    }
    return *this;
}

Histogram& Histogram::operator/=(const Histogram& other) {
    if (other.size != size) {
        throw HistogramOperationError();
    }
    for (std::uint32_t i = 0; i < size; ++i) {
        if (other.bins[i] > 1e-10) {
            bins[i] = bins[i] / other.bins[i];
        }
    }
    return *this;
}

Histogram& Histogram::operator*=(double factor) {
    for (std::uint32_t i = 0; i < size; ++i) {
        bins[i] = factor * bins[i];
    }
    return *this;
}

std::ostream& writeCount(std::ostream& out, double value) {
    // Most counts are whole numbers below a million, which the stream's general format at its
    // default precision writes as their digits: written here without its formatting, which is
    // slow when a model holds millions of counts.
    const bool general = (out.flags() & std::ios_base::floatfield) == std::ios_base::fmtflags{};
    // Below precision 6 the stream would write 123456 with an exponent. The sign test leaves out
    // -0.0, which passes value >= 0.0 but is streamed with its minus sign.
    if (general && out.precision() >= 6 && value >= 0.0 && value < 1e6 &&
        std::floor(value) == value && !std::signbit(value)) {
        char digits[8];
        const auto end =
            std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(value)).ptr;
        return out.write(digits, end - digits);
    }
    if (std::isfinite(value) && std::fabs(value) >= 1e6 && std::floor(value) == value) {
        // The largest double has 309 digits before the point, so this holds any finite value with
        // sign and terminator.
        char digits[512];
        std::snprintf(digits, sizeof digits, "%.0f", value);
        return out << digits;
    }
    return out << value;
}

std::ostream& operator<<(std::ostream& out, const Histogram& histogram) {
    for (std::uint32_t i = 0; i < histogram.getSize(); ++i) {
        writeCount(out, histogram.bin(i)) << " ";
    }
    return out;
}

std::istream& operator>>(std::istream& in, Histogram& histogram) {
    // Stops at the first failed read; the bins after it keep their old values.
    for (std::uint32_t i = 0; i < histogram.getSize() && in; ++i) {
        in >> histogram.bin(i);
    }
    return in;
}

}  // namespace tamrel
