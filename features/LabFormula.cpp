#include "features/LabFormula.h"

#include <cstdint>
#include <cstring>

namespace tamrel {

namespace {

// A first guess at t^(1/n) for a positive normal t: its exponent divided by n, as a double's
// bits allow, within some percent of the root.
double firstGuess(double t, std::uint64_t n) {
    constexpr std::uint64_t one = std::uint64_t{1023} << 52;
    std::uint64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    const std::uint64_t guessBits = bits >= one ? one + (bits - one) / n : one - (one - bits) / n;
    double guess;
    std::memcpy(&guess, &guessBits, sizeof guess);
    return guess;
}

// The sRGB primaries and D65 white, in the coefficients that cv::cvtColor uses, and the CIE's
// threshold and slope of L*.
constexpr double whiteX = 0.950456;
constexpr double whiteZ = 1.088754;
constexpr double threshold = 0.008856;
constexpr double slope = 7.787;

// The cube roots of 1/8 to 1 at `rootSteps` + 1 even steps, from which a root of 0.008856 to 1,
// scaled into that range by powers of 8, starts: interpolated between two of them it is within
// 4e-7 of the root, and one step of Halley's iteration brings it to a few ulps.
constexpr int rootSteps = 2048;
constexpr double rootLow = 0.125;
constexpr double rootStep = (1.0 - rootLow) / rootSteps;

const double* cubeRoots() {
    static const auto* roots = [] {
        static double made[rootSteps + 1];
        for (int i = 0; i <= rootSteps; ++i) {
            made[i] = LabFormula::cubeRoot(rootLow + i * rootStep);
        }
        return made;
    }();
    return roots;
}

// t^(1/3) for the t that L* takes roots of, as cubeRoot gives it but with one division where
// that takes three.
double lightnessRoot(double t) {
    if (!(t >= threshold && t <= 1.0)) {
        return LabFormula::cubeRoot(t);
    }
    // t x 8^k within 1/8 to 1 has the root 2^k times t's: both scalings are exact.
    double scaled = t;
    double scale = 1.0;
    while (scaled < rootLow) {
        scaled *= 8.0;
        scale *= 0.5;
    }
    const double position = (scaled - rootLow) / rootStep;
    const int i = position >= rootSteps ? rootSteps - 1 : static_cast<int>(position);
    const double* roots = cubeRoots();
    const double y = roots[i] + (position - i) * (roots[i + 1] - roots[i]);
    const double cube = y * y * y;
    return scale * (y * (cube + 2.0 * scaled) / (2.0 * cube + scaled));
}

double lightness(double t) {
    return t > threshold ? lightnessRoot(t) : slope * t + 16.0 / 116.0;
}

}  // namespace

double LabFormula::cubeRoot(double t) {
    if (!(t > 0.0)) {
        return 0.0;
    }
    double y = firstGuess(t, 3);
    // Halley's iteration triples the correct digits: from the first guess, two come within
    // 1e-12 of the root and three within a few ulps.
    for (int i = 0; i < 3; ++i) {
        const double cube = y * y * y;
        y = y * (cube + 2.0 * t) / (2.0 * cube + t);
    }
    return y;
}

double LabFormula::fifthRoot(double t) {
    if (!(t > 0.0)) {
        return 0.0;
    }
    double y = firstGuess(t, 5);
    // Newton's iteration doubles them: four come within a few ulps, and a fifth makes sure.
    for (int i = 0; i < 5; ++i) {
        const double square = y * y;
        const double fourth = square * square;
        y = y - (fourth * y - t) / (5.0 * fourth);
    }
    return y;
}

double LabFormula::linear(double value) {
    if (value <= 0.04045) {
        return value / 12.92;
    }
    // x^2.4 = x^2 x (x^2)^(1/5).
    const double x = (value + 0.055) / 1.055;
    const double square = x * x;
    return square * fifthRoot(square);
}

void LabFormula::labOfLinear(double blue, double green, double red, float lab[3]) {
    // Each row of the matrix, divided by its white, sums to 1: written as green plus the
    // weighted differences of red and blue from it, a grey (red = green = blue) gives x = y = z
    // exactly, and so a* = b* = 0 exactly rather than rounding noise, which fitted maps would
    // stretch over a whole channel of a grey picture.
    const double toRed = red - green;
    const double toBlue = blue - green;
    const double x = green + (0.412453 / whiteX) * toRed + (0.180423 / whiteX) * toBlue;
    const double y = green + 0.212671 * toRed + 0.072169 * toBlue;
    const double z = green + (0.019334 / whiteZ) * toRed + (0.950227 / whiteZ) * toBlue;
    const double fx = lightness(x);
    const double fy = lightness(y);
    const double fz = lightness(z);
    lab[0] = static_cast<float>(116.0 * fy - 16.0);
    lab[1] = static_cast<float>(500.0 * (fx - fy));
    lab[2] = static_cast<float>(200.0 * (fy - fz));
}

}  // namespace tamrel
