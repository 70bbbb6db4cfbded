#pragma once

namespace tamrel {

// sRGB colours in CIE L*a*b* (D65 white), computed from their definitions with additions,
// multiplications, divisions and integer operations on doubles alone. Those are exact to the
// last bit on every x86-64 processor, where the mathematical library's powers and roots may
// pick other code on other processors, so a colour's L*a*b* is the same everywhere. The scales
// are those of cv::cvtColor's BGR2Lab on floats: values of 0..1 in, L* of 0..100 and a*, b*
// of about -128..127 out.
class LabFormula {
  public:
    // The linear light of an sRGB value of 0..1: v / 12.92 up to 0.04045, ((v + 0.055) /
    // 1.055)^2.4 above.
    static double linear(double value);

    // L*, a* and b* of a colour of linear light `blue`, `green` and `red`, each of 0..1.
    static void labOfLinear(double blue, double green, double red, float lab[3]);

    // t^(1/3) and t^(1/5) for t > 0, to within an ulp or two of a double, by Halley's and by
    // Newton's iterations from a first guess cut from the bits of t.
    static double cubeRoot(double t);
    static double fifthRoot(double t);
};

}  // namespace tamrel
