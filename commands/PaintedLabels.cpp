/*
 * Turns painted label images, where each label is a colour, into images of label numbers, with a
 * LabelTable as the link between colour, label and name. The table is either parsed from a text
 * file, or grown by counting an image's colours and giving the new ones free labels. Pixels are
 * then translated through it, and further functions add names from an option or compare two
 * tables. Throughout, painted labels run from 1 to 255 and 0 stands for unlabelled pixels. Bad
 * option text throws UsageError, while bad files and images throw FileError.
 */
#include "commands/PaintedLabels.h"

#include <charconv>
#include <istream>
#include <set>
#include <sstream>
#include <vector>

#include "commands/UsageError.h"
#include "images/LabelImage.h"
#include "io/FileError.h"
#include "io/InputFile.h"

namespace tamrel {

namespace {

// A table longer than this is not one of labels.
constexpr std::size_t mostTableBytes = std::size_t{1} << 20;

// Accepts text only if all of it is one decimal number that fits 32 bits: from_chars takes no
// leading space or sign, and the check of end refuses a tail. So "12" gives 12, while "", "-1",
// "12a" and "4294967296" give nullopt. The range of labels is left to the callers.
std::optional<std::uint32_t> labelNumber(const std::string& text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Strips spaces and tabs at both ends and keeps those inside. Text of blanks alone must return
// early, since substr would throw on a start of npos.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// An empty result means that no colour is set aside as unlabelled; text that is not a colour
// throws instead, so the two cases cannot be confused.
std::optional<Rgb> unlabelledColourNamed(const std::string& text) {
    if (text == "none") {
        return std::nullopt;
    }
    const std::optional<Rgb> colour = LabelTable::colourNamed(text);
    if (!colour) {
        throw UsageError("--ignore-colour must be a colour #rrggbb or none, not '" + text + "'");
    }
    return colour;
}

// Reads one label a line: a colour, a number and an optional name. Each line is checked in full
// before the table changes, and the first bad one throws with its line number, so a table is
// returned only when the whole file is good.
LabelTable readLabelColourTable(const std::string& path, std::optional<Rgb> unlabelled) {
    InputFile file(path, "a table of label colours");
    if (!file.isOpen()) {
        throw FileError(path, file.problem());
    }
    LabelTable table;
    table.paintInColours(unlabelled);
    std::set<std::uint32_t> numbered;
    std::string line;
    std::size_t total = 0;
    for (int number = 1; std::getline(file.stream(), line); ++number) {
        // The 1 stands for the line break that getline drops, so a file of empty lines counts
        // towards the limit too.
        total += line.size() + 1;
        if (total > mostTableBytes) {
            throw FileError(path, "is larger than " + std::to_string(mostTableBytes >> 20) +
                                      " MiB, which no table of labels is");
        }
        // Files with Windows line ends leave a carriage return, which trimmed would not remove and
        // which would end up in the name.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string where = path + ":" + std::to_string(number);
        std::istringstream fields(line);
        std::string colourText;
        std::string labelText;
        fields >> colourText;
        const std::optional<Rgb> colour = LabelTable::colourNamed(colourText);
        // Skips blank lines and comments. A first field that starts with # but is no colour makes
        // the line a comment, as in "# my labels"; one without the # goes on to the error below.
        if (colourText.empty() || (colourText[0] == '#' && !colour)) {
            continue;
        }
        if (!colour) {
            throw FileError(where, "expected a colour #rrggbb, got '" + colourText + "'");
        }
        fields >> labelText;
        const std::optional<std::uint32_t> label = labelNumber(labelText);
        // A line that ends after its colour leaves labelText empty, which labelNumber refuses, so
        // a missing label is reported here as well.
        if (!label || *label < 1 || *label > 255) {
            throw FileError(where, "expected the label of " + colourText +
                                       ", a number from 1 to 255 (0 is for unlabelled pixels), "
                                       "got '" +
                                       labelText + "'");
        }
        // The name is the rest of the line, not one field, so it may hold spaces: "#ff0000 3  dry
        // grass" names label 3 "dry grass".
        std::string rest;
        std::getline(fields, rest);
        const std::string name = trimmed(rest);
        if (!name.empty()) {
            if (const std::optional<std::string> fault = LabelTable::faultOfName(name)) {
                throw FileError(where, "the name '" + name + "' " + *fault);
            }
        }
        // An empty unlabelled never equals a colour that is set, so without an unlabelled colour
        // this check passes every line.
        if (colour == unlabelled) {
            throw FileError(where, colourText +
                                       " is the colour of unlabelled pixels; give "
                                       "--ignore-colour another, or none");
        }
        // Together with the check of numbered below, this keeps colours and labels one to one.
        if (const std::optional<std::uint32_t> owner = table.labelOfColour(*colour)) {
            throw FileError(where, colourText + " is label " + std::to_string(*owner) +
                                       " already; each colour is one label");
        }
        if (!numbered.insert(*label).second) {
            throw FileError(where, "label " + std::to_string(*label) +
                                       " has a colour already; each label is one colour");
        }
        table.setColour(*label, *colour);
        if (!name.empty()) {
            table.setName(*label, name);
        }
    }
    // getline stops the loop in the same way at the end of the file and on a read error; without
    // this check a table cut short would be taken as complete.
    if (file.stream().bad()) {
        throw FileError(path, "cannot be read");
    }
    if (numbered.empty()) {
        throw FileError(path,
                        "names no label: expected lines of a colour #rrggbb, a label and "
                        "a name");
    }
    return table;
}

// Counts the pixels of each colour, leaving out transparent and unlabelled ones. The pixels must
// be 32-bit signed integers in one channel, as rows are read through a raw pointer. The map is
// ordered by colour value, which numberedColours relies on.
std::map<Rgb, std::uint64_t> coloursIn(const cv::Mat& colours, std::optional<Rgb> unlabelled) {
    std::map<Rgb, std::uint64_t> found;
    for (int y = 0; y < colours.rows; ++y) {
        const std::int32_t* row = colours.ptr<std::int32_t>(y);
        for (int x = 0; x < colours.cols; ++x) {
            if (row[x] == transparentPixel) {
                continue;
            }
            const auto colour = static_cast<Rgb>(row[x]);
            if (colour != unlabelled) {
                ++found[colour];
            }
        }
    }
    return found;
}

// Gives each colour the table lacks the next free label, in ascending order of colour value, so
// the numbering depends on which colours occur and not on where or how often. Labels already in
// the table stay. The unlabelled colour should be absent from found, as nothing here tests for it.
LabelTable numberedColours(LabelTable table, const std::map<Rgb, std::uint64_t>& found) {
    std::vector<Rgb> fresh;
    for (const auto& [colour, count] : found) {
        if (!table.labelOfColour(colour)) {
            fresh.push_back(colour);
        }
    }
    if (fresh.size() > mostAutoColours) {
        throw UsageError("--label-colours auto: the label images hold " +
                         std::to_string(fresh.size()) + " colours, more than the " +
                         std::to_string(mostAutoColours) +
                         " that painted labels have; paint with a hard brush (no smoothing of "
                         "edges), or give a table of the labels' colours");
    }
    // Starting at the table's extent leaves its labels alone, and the minimum of 1 keeps 0 for
    // unlabelled pixels.
    std::uint32_t next = std::max<std::uint32_t>(table.extent(), 1);
    // The last label given is next + fresh.size() - 1. From 250, six colours take 250 to 255 and
    // pass, while seven would need 256 and are refused before any is set.
    if (next + fresh.size() > 256) {
        throw UsageError("--label-colours auto: " + std::to_string(fresh.size()) +
                         " colours more would pass label 255");
    }
    for (const Rgb colour : fresh) {
        table.setColour(next++, colour);
    }
    return table;
}

// Translates each pixel to its label, with 0 for transparent and unlabelled ones. A colour without
// a label does not stop the scan: such colours are gathered, and one FileError after the last row
// reports them, so an image is returned only if there were none.
cv::Mat labelsOfColours(const cv::Mat& colours, const LabelTable& table, const std::string& path) {
    cv::Mat labels(colours.rows, colours.cols, CV_16UC1);
    // Painted images hold few colours, in runs: the last colour's label is most often the next.
    std::int32_t last = transparentPixel;
    // Must match the starting value of last: an image that begins with transparent pixels takes
    // this 0 without a lookup.
    std::uint16_t lastLabel = 0;
    std::map<Rgb, std::uint64_t> unknown;
    cv::Point firstUnknown;
    const std::optional<Rgb> unlabelled = table.unlabelledColour();
    for (int y = 0; y < colours.rows; ++y) {
        const std::int32_t* row = colours.ptr<std::int32_t>(y);
        std::uint16_t* out = labels.ptr<std::uint16_t>(y);
        for (int x = 0; x < colours.cols; ++x) {
            if (row[x] != last) {
                last = row[x];
                const auto colour = static_cast<Rgb>(last);
                // The transparent value is tested before the table is asked, because its cast to
                // Rgb is not a painted colour.
                if (last == transparentPixel || colour == unlabelled) {
                    lastLabel = 0;
                } else if (const std::optional<std::uint32_t> label = table.labelOfColour(colour)) {
                    lastLabel = static_cast<std::uint16_t>(*label);
                } else {
                    if (unknown.empty()) {
                        firstUnknown = cv::Point(x, y);
                    }
                    ++unknown[colour];
                    // Looked up again at the next pixel, so that every one is counted.
                    last = transparentPixel + 1;
                    lastLabel = 0;
                }
            }
            out[x] = lastLabel;
        }
    }
    if (!unknown.empty()) {
        std::uint64_t pixels = 0;
        for (const auto& entry : unknown) {
            pixels += entry.second;
        }
        // Read back from the image because unknown is sorted by colour: its first entry need not
        // be the colour met first.
        const std::int32_t first = colours.at<std::int32_t>(firstUnknown);
        throw FileError(path,
                        std::to_string(pixels) + " pixels of " + std::to_string(unknown.size()) +
                            (unknown.size() == 1 ? " colour" : " colours") +
                            " that are no label's, such as " +
                            LabelTable::hexOf(static_cast<Rgb>(first)) + " at pixel " +
                            std::to_string(firstUnknown.x) + ", " + std::to_string(firstUnknown.y) +
                            "; give every colour a label in the table, or paint with the "
                            "labels' colours alone");
    }
    return labels;
}

// Parses LABEL=NAME entries into a copy of the table, so the caller's table is untouched when an
// entry throws. With keep, a name the table already has may be repeated but not changed, and
// labels without one can still be named.
LabelTable withNames(LabelTable table, const std::string& names, bool keep) {
    std::set<std::uint32_t> named;
    std::size_t start = 0;
    // The <= lets an empty last entry be seen: "1=a," has size 4 and start becomes 4, so the entry
    // "" is refused. Without a further comma, start is set past the size, which ends the loop.
    while (start <= names.size()) {
        const std::size_t comma = names.find(',', start);
        const std::string entry =
            names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? names.size() + 1 : comma + 1;
        // Only the first = divides the entry, so a later one belongs to the name; a comma cannot,
        // as it ends the entry.
        const std::size_t equals = entry.find('=');
        const std::optional<std::uint32_t> label =
            equals == std::string::npos ? std::nullopt : labelNumber(entry.substr(0, equals));
        // Unlike in the table file, 0 is allowed here, so unlabelled pixels can be given a name.
        if (!label || *label > 255) {
            throw UsageError(
                "--names must be LABEL=NAME,LABEL=NAME,... with labels 0 to 255, "
                "not '" +
                entry + "'");
        }
        const std::string name = entry.substr(equals + 1);
        if (const std::optional<std::string> fault = LabelTable::faultOfName(name)) {
            throw UsageError("--names: the name of label " + std::to_string(*label) + ", '" + name +
                             "', " + *fault);
        }
        if (!named.insert(*label).second) {
            throw UsageError("--names names label " + std::to_string(*label) + " twice");
        }
        const std::string& had = table.nameOf(*label);
        if (keep && !had.empty() && had != name) {
            throw UsageError("--names would rename label " + std::to_string(*label) + ", '" + had +
                             "' in the model, to '" + name + "'");
        }
        table.setName(*label, name);
    }
    return table;
}

// Describes the first way in which given contradicts model, or returns nullopt. The comparison
// goes one way: labels and names that only given has are no difference.
std::optional<std::string> differenceFrom(const LabelTable& model, const LabelTable& given) {
    if (model.unlabelledColour() != given.unlabelledColour()) {
        const auto shown = [](std::optional<Rgb> colour) {
            return colour ? LabelTable::hexOf(*colour) : std::string("none");
        };
        return "unlabelled pixels are " + shown(model.unlabelledColour()) + " in the model, not " +
               shown(given.unlabelledColour());
    }
    for (std::uint32_t label = 0; label < model.extent(); ++label) {
        const std::optional<Rgb> colour = model.colourOf(label);
        // Comparing the optional with label also catches a colour that given lacks, since an empty
        // optional differs from every number.
        if (colour && given.labelOfColour(*colour) != label) {
            return "label " + std::to_string(label) + " is " + LabelTable::hexOf(*colour) +
                   " in the model";
        }
        const std::string& name = model.nameOf(label);
        // Names conflict only when both tables have one; a name missing on either side is
        // accepted.
        if (!name.empty() && !given.nameOf(label).empty() && given.nameOf(label) != name) {
            return "label " + std::to_string(label) + " is named '" + name + "' in the model";
        }
    }
    return std::nullopt;
}

}  // namespace tamrel
