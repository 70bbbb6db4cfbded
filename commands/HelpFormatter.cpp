/*
 * Overrides two parts of CLI11's help layout: the text after an option's name and its description.
 * The description is broken into lines here, to fit the right column that the constructor's column
 * width leaves.
 */
#include "commands/HelpFormatter.h"

#include <sstream>

namespace tamrel {

namespace {

// `text` with line breaks between words, so that no line is longer than `width` characters
// unless a single word is.
std::string wrapped(const std::string& text, std::size_t width) {
    std::istringstream words(text);
    std::string result;
    std::size_t line = 0;
    std::string word;
    while (words >> word) {
        // The 1 is the space before the word: at width 70, a line of 67 takes a word of 2 (70) but
        // not of 3 (71).
        if (line > 0 && line + 1 + word.size() > width) {
            result += "\n";
            line = 0;
        } else if (line > 0) {
            result += " ";
            ++line;
        }
        result += word;
        line += word.size();
    }
    return result;
}

}  // namespace

HelpFormatter::HelpFormatter() {
    column_width(nameWidth);
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
    // A type size of 0 marks a flag, which takes no value to describe.
    if (option->get_type_size() == 0) {
        return {};
    }
    std::string text;
    if (!option->get_type_name().empty()) {
        text += " " + option->get_type_name();
    }
    if (option->get_expected_max() == CLI::detail::expected_max_vector_size) {
        text += " ...";
    }
    if (option->get_required()) {
        text += " REQUIRED";
    }
    return text;
}

std::string HelpFormatter::make_option_desc(const CLI::Option* option) const {
    std::string description = option->get_description();
    if (!option->get_default_str().empty()) {
        description += " (default: " + option->get_default_str() + ")";
    }
    return wrapped(description, width - nameWidth);
}

}  // namespace tamrel
