#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>

namespace tamrel {

// A fixed number of doubles, one bin per label: the label counts of a leaf or of a forest, and
// the per-tree distributions and posteriors computed from them.
class Histogram {
  public:
    // A histogram of `size` bins, all 0.0, with total 1.0.
    explicit Histogram(std::uint32_t size);
    Histogram(const Histogram& other);
    // Takes over the other's bins, leaving it with none.
    Histogram(Histogram&& other) noexcept;
    // Copies bins and total; the bin array is replaced only when the sizes differ.
    Histogram& operator=(const Histogram& other);
    Histogram& operator=(Histogram&& other) noexcept;
    virtual ~Histogram();

    // Sets every bin to `value`.
    Histogram& fill(double value);
    // Sum of the bins, added from bin 0 upward (the order fixes the rounding).
    double sum() const;
    // Divides every bin by the sum when the sum exceeds 1e-9; records the sum in total.
    Histogram& normalize();
    // Index of the first largest bin above -1.0, or 4294967295 when there is none.
    std::uint32_t argmax() const { return argmaxOf(bins.get(), size); }
    // The same for `size` doubles that are not a histogram.
    static std::uint32_t argmaxOf(const double* values, std::uint32_t size);

    // Wrap-around access: bin ((index + size) mod 2^32) mod size. Needs at least one bin.
    double& bin(std::uint32_t index) { return bins[wrap(index)]; }
    const double& bin(std::uint32_t index) const { return bins[wrap(index)]; }

    // Element-wise addition; throws HistogramOperationError on a size mismatch.
    Histogram& operator+=(const Histogram& other);
    // Element-wise division by the bins above 1e-10, other bins unchanged; throws
    // HistogramOperationError on a size mismatch.
    Histogram& operator/=(const Histogram& other);
    // Multiplies every bin by `factor`.
    Histogram& operator*=(double factor);

    std::uint32_t getSize() const { return size; }
    double getTotal() const { return total; }

    // The value that argmax returns when no bin exceeds -1.0.
    static constexpr std::uint32_t noLabel = 0xFFFFFFFFu;

    // The bin that bin(index) addresses in a histogram of `size` bins:
    // ((index + size) mod 2^32) mod size, without a division for the indices below size.
    static std::uint32_t wrapIndex(std::uint32_t index, std::uint32_t size) {
        const std::uint32_t shifted = index + size;  // wraps modulo 2^32
        if (shifted < size) {
            return shifted;  // the addition wrapped, so shifted is already below size
        }
        if (index < size) {
            return index;
        }
        return shifted % size;
    }

  private:
    std::uint32_t wrap(std::uint32_t index) const { return wrapIndex(index, size); }

    std::unique_ptr<double[]> bins;
    std::uint32_t size;
    double total;
};

// Writes one bin value as the stream formats a double, except that a whole number of one
// million or more is written with all its digits: in exponent notation it would read back
// rounded, and a count must survive a round trip exactly.
std::ostream& writeCount(std::ostream& out, double value);

// Writes every bin followed by one space, nothing else: no count and no line break.
std::ostream& operator<<(std::ostream& out, const Histogram& histogram);
// Reads one double into each existing bin; a failed read leaves the stream failed.
std::istream& operator>>(std::istream& in, Histogram& histogram);

}  // namespace tamrel
