// sRGB colours in L*a*b* by the formula: the roots it computes them with, known colours, and
// greys whose a* and b* are exactly zero.

#include "features/LabFormula.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tamrel {
namespace {

// The L*a*b* of an sRGB colour of 0..1, computed with the library's powers and roots in long
// doubles, with the white and matrix that LabFormula documents.
void referenceLab(double blue, double green, double red, double lab[3]) {
    const auto linear = [](long double v) {
        return v <= 0.04045L ? v / 12.92L : std::pow((v + 0.055L) / 1.055L, 2.4L);
    };
    const long double r = linear(red);
    const long double g = linear(green);
    const long double b = linear(blue);
    const long double x = (0.412453L * r + 0.357580L * g + 0.180423L * b) / 0.950456L;
    const long double y = 0.212671L * r + 0.715160L * g + 0.072169L * b;
    const long double z = (0.019334L * r + 0.119193L * g + 0.950227L * b) / 1.088754L;
    const auto f = [](long double t) {
        return t > 0.008856L ? std::cbrt(t) : 7.787L * t + 16.0L / 116.0L;
    };
    lab[0] = static_cast<double>(116.0L * f(y) - 16.0L);
    lab[1] = static_cast<double>(500.0L * (f(x) - f(y)));
    lab[2] = static_cast<double>(200.0L * (f(y) - f(z)));
}

// Guards the roots on which every value rests, over the range the conversion takes them on and
// far beyond it, against the library's in long doubles: within a few ulps of a double.
TEST(LabFormula, RootsAgreeWithLongDoubleOnesToAFewUlps) {
    for (double t = 1e-30; t < 1e30; t *= 1.0137) {
        const auto cube = static_cast<double>(std::cbrt(static_cast<long double>(t)));
        const auto fifth = static_cast<double>(std::pow(static_cast<long double>(t), 0.2L));
        EXPECT_NEAR(LabFormula::cubeRoot(t), cube, 1e-15 * cube) << t;
        EXPECT_NEAR(LabFormula::fifthRoot(t), fifth, 1e-15 * fifth) << t;
    }
    EXPECT_EQ(LabFormula::cubeRoot(1.0), 1.0);
    EXPECT_EQ(LabFormula::cubeRoot(0.0), 0.0);
    EXPECT_EQ(LabFormula::fifthRoot(0.0), 0.0);
}

// Guards the conversion of colours whose L*a*b* is known, and a sweep of others, against the
// reference: black, white, the primaries and secondaries, dark colours on the linear part of
// either curve, and mixed ones.
TEST(LabFormula, ColoursAgreeWithTheDefinitions) {
    const struct {
        double blue, green, red;
        double lab[3];
    } known[] = {
        {0, 0, 0, {0, 0, 0}},
        {1, 1, 1, {100, 0, 0}},
        {0, 0, 1, {53.24, 80.09, 67.20}},
        {0, 1, 0, {87.73, -86.18, 83.18}},
        {1, 0, 0, {32.30, 79.19, -107.86}},
    };
    for (const auto& colour : known) {
        float lab[3];
        LabFormula::labOfLinear(LabFormula::linear(colour.blue), LabFormula::linear(colour.green),
                                LabFormula::linear(colour.red), lab);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(lab[c], colour.lab[c], 0.01)
                << "colour " << colour.blue << " " << colour.green << " " << colour.red << ", "
                << "channel " << c;
        }
    }
    for (int b = 0; b <= 255; b += 15) {
        for (int g = 0; g <= 255; g += 17) {
            for (int r = 0; r <= 255; r += 51) {
                float lab[3];
                double expected[3];
                LabFormula::labOfLinear(LabFormula::linear(b / 255.0),
                                        LabFormula::linear(g / 255.0),
                                        LabFormula::linear(r / 255.0), lab);
                referenceLab(b / 255.0, g / 255.0, r / 255.0, expected);
                for (int c = 0; c < 3; ++c) {
                    EXPECT_NEAR(lab[c], expected[c], 1e-4) << b << " " << g << " " << r << " " << c;
                }
            }
        }
    }
}

// Guards that greys have no colour at all: a* and b* exactly 0, not the rounding noise that
// maps fitted to a grey picture would stretch over a whole channel; and L* grows with the grey.
TEST(LabFormula, GreysHaveExactlyNoColour) {
    float previous = -1.0f;
    for (int v = 0; v <= 255; ++v) {
        const double light = LabFormula::linear(v / 255.0);
        float lab[3];
        LabFormula::labOfLinear(light, light, light, lab);
        EXPECT_EQ(lab[1], 0.0f) << v;
        EXPECT_EQ(lab[2], 0.0f) << v;
        EXPECT_GT(lab[0], previous) << v;
        previous = lab[0];
    }
}

}  // namespace
}  // namespace tamrel
