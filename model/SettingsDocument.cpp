#include "model/SettingsDocument.h"

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace tamrel {

namespace {

using Json = nlohmann::json;

// How much of an offending word or value a message shows.
constexpr std::size_t shownLength = 40;

}  // namespace

std::string shownText(const std::string& text) {
    std::string out;
    for (const char c : text.substr(0, shownLength)) {
        out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    if (text.size() > shownLength) {
        out += "...";
    }
    return out;
}

// Builds the document from the parser's events, each of which returns true to go on or false
// to stop at a fault.
class SettingsBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;
    using Scalar = SettingsDocument::Scalar;
    using Fault = SettingsDocument::Fault;

    SettingsBuilder(SettingsDocument& document, std::optional<Fault>& fault)
        : document(document), fault(fault) {}

    bool null() { return value(Scalar{Scalar::Kind::null, 0, 0.0, false, {}, "null"}); }
    bool boolean(bool truth) {
        return value(Scalar{Scalar::Kind::truth, 0, 0.0, truth, {}, truth ? "true" : "false"});
    }
    // The parser gives a signed number only for a number written with a minus sign.
    bool number_integer(number_integer_t number) {
        return value(Scalar{Scalar::Kind::number,
                            0,
                            static_cast<double>(number),
                            false,
                            {},
                            std::to_string(number)});
    }
    bool number_unsigned(number_unsigned_t number) {
        return value(Scalar{Scalar::Kind::whole,
                            number,
                            static_cast<double>(number),
                            false,
                            {},
                            std::to_string(number)});
    }
    // A number with a fraction or an exponent, or too large for 64 bits, which no whole
    // setting holds; one too large for a double reads as infinite.
    bool number_float(number_float_t number, const string_t& text) {
        return value(Scalar{Scalar::Kind::number, 0, number, false, {}, text});
    }
    bool string(string_t& text) {
        // A message shows the start of the string, however long it is.
        Scalar scalar{
            Scalar::Kind::text, 0, 0.0, false, {}, "\"" + text.substr(0, shownLength) + "\""};
        scalar.text = text;
        return value(std::move(scalar));
    }
    bool binary(binary_t&) {
        return value(Scalar{Scalar::Kind::text, 0, 0.0, false, {}, "binary data"});
    }
    bool start_object(std::size_t) {
        if (depth == 0) {
            depth = 1;
            return true;
        }
        return nested("an object");
    }
    bool key(string_t& key) {
        if (document.find(key) != nullptr) {
            return stop(Fault{Fault::twice, key, false, key, {}});
        }
        document.entries.push_back({key, {}, {}});
        return true;
    }
    bool end_object() {
        depth = 0;
        return true;
    }
    bool start_array(std::size_t) {
        if (depth == 1) {
            current().value = Scalar{Scalar::Kind::array, 0, 0.0, false, {}, "an array"};
            depth = 2;
            return true;
        }
        return nested("an array");
    }
    bool end_array() {
        depth = 1;
        return true;
    }
    bool parse_error(std::size_t position, const std::string& lastRead, const Json::exception&) {
        // The parser quotes the whole token it stopped in, which may be most of the line; the
        // end of it shows where.
        const std::size_t tail = shownLength - 3;
        const std::string near = lastRead.size() > shownLength
                                     ? "..." + lastRead.substr(lastRead.size() - tail)
                                     : lastRead;
        return stop(Fault{Fault::syntax,
                          {},
                          false,
                          {},
                          "expected the model's settings as JSON, got a syntax error at column " +
                              std::to_string(position) + " after '" + shownText(near) + "'"});
    }

  private:
    SettingsDocument::Entry& current() { return document.entries.back(); }

    bool stop(Fault found) {
        if (!fault) {
            fault = std::move(found);
        }
        return false;
    }

    bool nested(const char* shown) {
        if (depth == 0) {
            return stop(Fault{Fault::notAnObject, {}, false, shown, {}});
        }
        return stop(Fault{Fault::nested, current().key, depth == 2, shown, {}});
    }

    bool value(Scalar scalar) {
        if (depth == 0) {
            return stop(Fault{Fault::notAnObject, {}, false, scalar.shown, {}});
        }
        if (depth == 1) {
            current().value = std::move(scalar);
            return true;
        }
        SettingsDocument::Array& array = current().array;
        // Strings are kept while every element is one: an array of numbers keeps none.
        const bool text = scalar.kind == Scalar::Kind::text;
        if (text && !array.firstNotText) {
            array.texts.push_back(std::move(scalar.text));
        }
        scalar.text.clear();
        if (!text && !array.firstNotText) {
            array.firstNotText = scalar;
            array.texts = std::vector<std::string>();
        }
        const bool whole = scalar.kind == Scalar::Kind::whole;
        const bool number =
            (whole || scalar.kind == Scalar::Kind::number) && std::isfinite(scalar.number);
        std::uint64_t bits = scalar.whole;
        if (!whole) {
            std::memcpy(&bits, &scalar.number, sizeof bits);
        }
        array.values.push_back(bits);
        array.whole.push_back(whole);
        if (!whole && !array.firstNotWhole) {
            array.firstNotWhole = scalar;
        }
        if (!number && !array.firstNotNumber) {
            array.firstNotNumber = std::move(scalar);
        }
        return true;
    }

    SettingsDocument& document;
    std::optional<Fault>& fault;
    // 0 outside the settings object, 1 in it, 2 in an array of it.
    int depth = 0;
};

SettingsDocument SettingsDocument::parse(const std::string& line, std::optional<Fault>& fault) {
    SettingsDocument document;
    SettingsBuilder builder(document, fault);
    Json::sax_parse(line, &builder);
    return document;
}

double SettingsDocument::Array::numberAt(std::size_t i) const {
    if (whole[i]) {
        return static_cast<double>(values[i]);
    }
    double number = 0.0;
    std::memcpy(&number, &values[i], sizeof number);
    return number;
}

const SettingsDocument::Entry* SettingsDocument::find(const std::string& key) const {
    for (const Entry& entry : entries) {
        if (entry.key == key) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace tamrel
