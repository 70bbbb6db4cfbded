#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamrel {

// A colour as 0xRRGGBB.
using Rgb = std::uint32_t;

// What a model knows of its labels beyond their numbers: a name for each, and, for a model
// trained on label images painted in colours, the colour of each label and the colour of
// unlabelled pixels. Labels without a name or colour of their own have none here; the commands
// draw those in LabelPalette's colours.
class LabelTable {
  public:
    // Names: at most this many bytes, printable, and no tab, comma or line break, so that
    // every table and list can hold them.
    static constexpr std::size_t longestName = 64;

    // "#rrggbb", lower case.
    static std::string hexOf(Rgb colour);
    // The colour of "#rrggbb" or "#RRGGBB", or nothing.
    static std::optional<Rgb> colourNamed(const std::string& text);
    // Why `name` cannot name a label, or nothing when it can.
    static std::optional<std::string> faultOfName(const std::string& name);

    const std::string& nameOf(std::uint32_t label) const;
    std::optional<Rgb> colourOf(std::uint32_t label) const;
    // The label painted in `colour`, if any.
    std::optional<std::uint32_t> labelOfColour(Rgb colour) const;

    void setName(std::uint32_t label, const std::string& name);
    void setColour(std::uint32_t label, Rgb colour);

    // Whether the labels are painted as colours, and the colour of unlabelled pixels (none
    // when every colour is a label).
    bool paintedInColours() const { return painted; }
    std::optional<Rgb> unlabelledColour() const { return unlabelled; }
    void paintInColours(std::optional<Rgb> unlabelledColour);

    // One more than the largest label with a name or a colour, 0 without any.
    std::uint32_t extent() const { return static_cast<std::uint32_t>(labels.size()); }
    bool empty() const { return labels.empty() && !painted; }

    // The names, one per label from 0 to extent() - 1, empty for labels without one; and the
    // colours likewise, as "#rrggbb" or empty.
    std::vector<std::string> names() const;
    std::vector<std::string> colours() const;

    bool operator==(const LabelTable& other) const;
    bool operator!=(const LabelTable& other) const { return !(*this == other); }

  private:
    struct Entry {
        std::string name;
        std::optional<Rgb> colour;
    };
    Entry& at(std::uint32_t label);

    std::vector<Entry> labels;
    bool painted = false;
    std::optional<Rgb> unlabelled;
};

}  // namespace tamrel
