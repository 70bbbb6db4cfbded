/*
 * Keeps what is known of each label in one vector indexed by label number, so the vector's length
 * is also the table's extent. Setters lengthen it to reach a new label, leaving the labels between
 * without name or colour, while lookups past the end answer with an empty name or no colour.
 * Setters store what they are given, so callers check names with faultOfName and parse colours
 * with colourNamed beforehand.
 */
#include "labels/LabelTable.h"

#include <cstdio>

namespace tamrel {

namespace {

// Out of range, nameOf returns a reference to this, which outlives the call.
const std::string noName;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string LabelTable::hexOf(Rgb colour) {
    // Room for '#', six digits and the terminating null; the mask below keeps a seventh digit from
    // appearing.
    char text[8];
    std::snprintf(text, sizeof text, "#%06x", static_cast<unsigned>(colour & 0xFFFFFF));
    return text;
}

std::optional<Rgb> LabelTable::colourNamed(const std::string& text) {
    if (text.size() != 7 || text[0] != '#') {
        return std::nullopt;
    }
    Rgb colour = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0) {
            return std::nullopt;
        }
        // Each digit moves the earlier ones up four bits: "#12..." gives 0x1, then 0x12.
        colour = colour << 4 | static_cast<Rgb>(digit);
    }
    return colour;
}

std::optional<std::string> LabelTable::faultOfName(const std::string& name) {
    if (name.empty()) {
        return "is empty";
    }
    if (name.size() > longestName) {
        return "is longer than " + std::to_string(longestName) + " bytes";
    }
    for (const char c : name) {
        // Where char is signed, bytes from 0x80 would be negative and fail the test below; as
        // unsigned they pass, so UTF-8 names are accepted.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == ',') {
            return "holds a comma or a character that is not printable";
        }
    }
    if (name.front() == ' ' || name.back() == ' ') {
        return "starts or ends with a space";
    }
    return std::nullopt;
}

const std::string& LabelTable::nameOf(std::uint32_t label) const {
    return label < labels.size() ? labels[label].name : noName;
}

std::optional<Rgb> LabelTable::colourOf(std::uint32_t label) const {
    return label < labels.size() ? labels[label].colour : std::nullopt;
}

std::optional<std::uint32_t> LabelTable::labelOfColour(Rgb colour) const {
    for (std::uint32_t label = 0; label < labels.size(); ++label) {
        // A label without a colour equals no colour, not even black (0).
        if (labels[label].colour == colour) {
            return label;
        }
    }
    return std::nullopt;
}

LabelTable::Entry& LabelTable::at(std::uint32_t label) {
    if (label >= labels.size()) {
        // Widened before the addition, so that the largest label does not wrap to size 0.
        labels.resize(static_cast<std::size_t>(label) + 1);
    }
    return labels[label];
}

void LabelTable::setName(std::uint32_t label, const std::string& name) {
    at(label).name = name;
}

void LabelTable::setColour(std::uint32_t label, Rgb colour) {
    at(label).colour = colour;
}

void LabelTable::paintInColours(std::optional<Rgb> unlabelledColour) {
    painted = true;
    unlabelled = unlabelledColour;
}

std::vector<std::string> LabelTable::names() const {
    std::vector<std::string> all;
    for (const Entry& entry : labels) {
        all.push_back(entry.name);
    }
    return all;
}

std::vector<std::string> LabelTable::colours() const {
    std::vector<std::string> all;
    for (const Entry& entry : labels) {
        all.push_back(entry.colour ? hexOf(*entry.colour) : std::string());
    }
    return all;
}

bool LabelTable::operator==(const LabelTable& other) const {
    // Equal sizes also keep the loop's indexing of the other table in range.
    if (painted != other.painted || unlabelled != other.unlabelled ||
        labels.size() != other.labels.size()) {
        return false;
    }
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i].name != other.labels[i].name || labels[i].colour != other.labels[i].colour) {
            return false;
        }
    }
    return true;
}

}  // namespace tamrel
