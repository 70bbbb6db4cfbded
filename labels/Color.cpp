/*
 * Places a number on a hue ramp and keeps the colour as bytes. The constructor leaves the colour
 * to setValue, which settles numbers outside 0 to 1 itself and sends the rest through hsvToRgb.
 * That function holds no state and also serves callers with a saturation and value of their own.
 */
#include "labels/Color.h"

namespace tamrel {

namespace {

// The double nearest to 240/255: every ramp colour keeps 15 as its smallest component.
constexpr double rampSaturation = 0.9411764705882353;
// Ending short of 360 keeps the top of the ramp from returning to red.
constexpr double rampDegrees = 270.0;

int toByte(double component) {
    return static_cast<int>(component * 255 + 0.5);
}

}  // namespace

void hsvToRgb(int hue, double saturation, double value, int& red, int& green, int& blue) {
    double r = value;
    double g = value;
    double b = value;
    if (saturation != 0.0) {
        const double h = hue / 60.0;
        // The sector is the 60-degree part of the circle the hue falls in, and f how far into it.
        // On the ramp, 0.5 gives hue 135, sector 2 and f 0.25, hence red 15, green 255 and blue
        // 75.
        const int sector = static_cast<int>(h);
        const double f = h - sector;
        const double p = value * (1 - saturation);
        const double q = value * (1 - saturation * f);
        const double t = value * (1 - saturation * (1 - f));
        switch (sector) {
            case 0:
                r = value;
                g = t;
                b = p;
                break;
            case 1:
                r = q;
                g = value;
                b = p;
                break;
            case 2:
                r = p;
                g = value;
                b = t;
                break;
            case 3:
                r = p;
                g = q;
                b = value;
                break;
            case 4:
                r = t;
                g = p;
                b = value;
                break;
            default:
                r = value;
                g = p;
                b = q;
                break;
        }
    }
    red = toByte(r);
    green = toByte(g);
    blue = toByte(b);
}

Color::Color(double value, double alpha) : alpha(alpha) {
    setValue(value);
}

Color& Color::setValue(double value) {
    if (value < 0) {
        red = green = blue = 0;
    } else if (value > 1) {
        red = green = blue = 255;
    } else {
        const int hue = static_cast<int>(value * rampDegrees + 0.5);
        int r = 0;
        int g = 0;
        int b = 0;
        hsvToRgb(hue, rampSaturation, 1.0, r, g, b);
        red = static_cast<std::uint8_t>(r);
        green = static_cast<std::uint8_t>(g);
        blue = static_cast<std::uint8_t>(b);
    }
    return *this;
}

}  // namespace tamrel
