#pragma once

#include <cstdint>

namespace tamrel {

// Converts hue (degrees), saturation and value (0 to 1) to red, green and blue from 0 to 255,
// each rounded half upward.
void hsvToRgb(int hue, double saturation, double value, int& red, int& green, int& blue);

// An 8-bit colour on a hue ramp: values from 0 to 1 run from red through yellow, green, cyan
// and blue to violet; values below 0 are black and values above 1 white.
class Color {
  public:
    Color(double value, double alpha);

    // Moves the colour to `value` on the ramp; alpha is kept.
    Color& setValue(double value);

    std::uint8_t getRed() const { return red; }
    std::uint8_t getGreen() const { return green; }
    std::uint8_t getBlue() const { return blue; }
    double getAlpha() const { return alpha; }

  private:
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    double alpha;
};

}  // namespace tamrel
