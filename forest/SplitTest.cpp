#include "forest/SplitTest.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>

#include "forest/RandomGenerator.h"

namespace tamrel {

SplitTest::SplitTest() : featureCount(1), minValue(0.0), maxValue(255.0) {}

SplitTest::SplitTest(std::uint32_t featureCount, double minValue, double maxValue)
    : SplitTest(featureCount, minValue, maxValue, RandomGenerator::stream()) {}

SplitTest::SplitTest(std::uint32_t featureCount, double minValue, double maxValue,
                     RandomStream& stream)
    : featureCount(featureCount), minValue(minValue), maxValue(maxValue) {
    if (featureCount > 1) {
        randomize(stream);
    }
}

SplitTest::SplitTest(std::uint32_t featureCount, double minValue, double maxValue,
                     std::uint32_t firstIndex, std::uint32_t secondIndex, double threshold,
                     std::uint32_t kind)
    : firstIndex(firstIndex),
      secondIndex(secondIndex),
      threshold(threshold),
      kind(kind),
      featureCount(featureCount),
      minValue(minValue),
      maxValue(maxValue) {}

void SplitTest::randomize() {
    randomize(RandomGenerator::stream());
}

void SplitTest::randomize(RandomStream& stream) {
    do {
        firstIndex = stream.draw() % featureCount;
        secondIndex = stream.draw() % featureCount;
        const double drawn = stream.draw();
        threshold = (drawn / 32767.0) * (maxValue - minValue) + minValue;
        kind = stream.draw() % 2;
    } while (firstIndex == secondIndex);
}

bool SplitTest::operator==(const SplitTest& other) const {
    return featureCount == other.featureCount && minValue == other.minValue &&
           maxValue == other.maxValue && firstIndex == other.firstIndex &&
           secondIndex == other.secondIndex && threshold == other.threshold && kind == other.kind;
}

namespace {

// The smallest number of `digits` significant digits above `value`, which has that many.
double nextDecimalAbove(double value, int digits) {
    // %e with digits - 1 decimals gives the mantissa as an integer m and an exponent e, so
    // that value = m x 10^(e - digits + 1) with digits digits in m.
    char text[64];
    std::snprintf(text, sizeof text, "%.*e", digits - 1, value);
    const char* exponentAt = std::strchr(text, 'e');
    const int exponent = std::atoi(exponentAt + 1);
    long long mantissa = 0;
    for (const char* c = text; c < exponentAt; ++c) {
        if (*c >= '0' && *c <= '9') {
            mantissa = mantissa * 10 + (*c - '0');
        }
    }
    long long smallest = 1;
    for (int i = 1; i < digits; ++i) {
        smallest *= 10;
    }
    int scale = exponent - digits + 1;
    if (text[0] == '-') {
        mantissa = -mantissa;
        if (mantissa == -smallest) {
            // Just above a negative power of ten the numbers have one digit more below it.
            mantissa = -(smallest * 10 - 1);
            --scale;
        } else {
            ++mantissa;
        }
    } else {
        ++mantissa;
    }
    std::snprintf(text, sizeof text, "%llde%d", mantissa, scale);
    return std::strtod(text, nullptr);
}

// Writes a threshold in the stream's general notation. A threshold t between two whole numbers
// k and k + 1 sends every whole-number value up to k one way and from k + 1 on the other; its
// rounded text must keep that, so where rounding would bring it down to k or below, the next
// value of the same precision above is written instead.
void writeThreshold(std::ostream& out, double threshold) {
    const bool general = (out.flags() & std::ios_base::floatfield) == std::ios_base::fmtflags{};
    const int digits =
        out.precision() <= 0 ? 1 : static_cast<int>(std::min<std::streamsize>(out.precision(), 17));
    const double below = std::floor(threshold);
    if (!general || !std::isfinite(threshold) || below == threshold ||
        std::fabs(threshold) >= std::pow(10.0, digits)) {
        out << threshold;
        return;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, threshold);
    double written = std::strtod(text, nullptr);
    if (written <= below) {
        written = nextDecimalAbove(written, digits);
        out << written;
        return;
    }
    // The stream would write the value read back from the text as the text itself.
    out << text;
}

// Writes a test's value bound as the stream writes a number: whole numbers below a million,
// such as the bounds of byte values, as their digits, without the stream's slow formatting.
void writeBound(std::ostream& out, double value) {
    const bool general = (out.flags() & std::ios_base::floatfield) == std::ios_base::fmtflags{};
    if (general && out.precision() >= 6 && value >= 0.0 && value < 1e6 &&
        std::floor(value) == value && !std::signbit(value)) {
        char digits[8];
        const auto end =
            std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(value)).ptr;
        out.write(digits, end - digits);
        return;
    }
    out << value;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const SplitTest& test) {
    out << test.featureCount << " ";
    writeBound(out, test.minValue);
    out << " ";
    writeBound(out, test.maxValue);
    out << " " << test.firstIndex << " " << test.secondIndex << " ";
    writeThreshold(out, test.threshold);
    return out << " " << test.kind << " ";
}

std::istream& operator>>(std::istream& in, SplitTest& test) {
    return in >> test.featureCount >> test.minValue >> test.maxValue >> test.firstIndex >>
           test.secondIndex >> test.threshold >> test.kind;
}

}  // namespace tamrel
