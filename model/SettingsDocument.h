#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamrel {

// The settings line of a model file, read as the document it is: one JSON object of named
// values, each a number, a string, true, false, null or an array of numbers or strings, in the
// order of the line. A value nested deeper (an object as a value, an array in an array) is
// refused where it starts, so that neither parsing nor quoting it takes memory or stack for
// every level; an array keeps its elements as numbers and its strings as they are, so that
// memory stays in proportion to the line. What the settings mean is for the rules that read the
// document (ModelSettingsJson).
class SettingsDocument {
  public:
    // One value as read, with how a message quotes it: its text for a number, cut short,
    // "an array" or "an object" for those, the start of a string in quotes.
    struct Scalar {
        enum class Kind { null, whole, number, text, truth, array, object };
        Kind kind = Kind::null;
        // A whole number from 0 to 2^64 - 1; a number of any other kind, finite, in `number`.
        std::uint64_t whole = 0;
        double number = 0.0;
        bool truth = false;
        // The whole string of a text value.
        std::string text;
        std::string shown;
    };

    // An array's elements, eight bytes each: a whole number as itself, any other number as the
    // bits of its double; the strings in `texts` when every element is one (none otherwise);
    // and the first element that is not a whole number, the first that is not a number and
    // the first that is not a string, for the message of a rule that wants one or another.
    struct Array {
        std::vector<std::uint64_t> values;
        std::vector<bool> whole;
        std::vector<std::string> texts;
        std::optional<Scalar> firstNotWhole;
        std::optional<Scalar> firstNotNumber;
        std::optional<Scalar> firstNotText;

        std::size_t size() const { return values.size(); }
        // The elements as numbers.
        double numberAt(std::size_t i) const;
    };

    struct Entry {
        std::string key;
        Scalar value;
        // Set when the value is an array.
        Array array;
    };

    // What stopped the reading: a syntax error, something that is not an object, a key given
    // twice, or a value nested deeper than a setting's (in `key`, or in the settings object
    // itself when `key` is empty), quoted in `shown`.
    struct Fault {
        enum Kind { syntax, notAnObject, twice, nested } kind;
        std::string key;
        bool inArray = false;
        std::string shown;
        std::string message;
    };

    // Reads `line`; sets `fault` and returns an incomplete document when it cannot.
    static SettingsDocument parse(const std::string& line, std::optional<Fault>& fault);

    const std::vector<Entry>& getEntries() const { return entries; }
    std::vector<Entry>& getEntries() { return entries; }
    // The entry of `key`, or null.
    const Entry* find(const std::string& key) const;

  private:
    std::vector<Entry> entries;

    friend class SettingsBuilder;
};

// How a message quotes `text`: printable ASCII, and cut short when long.
std::string shownText(const std::string& text);

}  // namespace tamrel
