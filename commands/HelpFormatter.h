#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace tamrel {

// Lays out the commands' help: an option's name and the kind of its value in the left column
// ("--trees N"), and in the right its description, wrapped to the width of a terminal, ending
// with the default of an option that records one ("(default: 10)"). Ranges and the values an
// option takes are said in its description, in words, rather than in the left column.
class HelpFormatter : public CLI::Formatter {
  public:
    // The width of the whole help, and of its left column.
    static constexpr std::size_t width = 100;
    static constexpr std::size_t nameWidth = 30;

    HelpFormatter();

    std::string make_option_opts(const CLI::Option* option) const override;
    std::string make_option_desc(const CLI::Option* option) const override;
};

}  // namespace tamrel
