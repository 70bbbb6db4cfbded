#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "commands/Console.h"
#include "commands/TrainCommand.h"

namespace tamrel {

// `tamrel label`: the options of the labeller in the browser, as the command line gives them.
// The labeller itself stands above the commands (labeller/), and main hands it in as a
// LabelRunner.
struct LabelOptions {
    // The session's pictures, in order.
    std::vector<std::string> images;
    // A model to go on from instead of a new one.
    std::string model;
    // Where scribbles, model and settings live; empty for beside the first picture.
    std::string session;
    std::string host = "127.0.0.1";
    std::uint32_t port = 0;
    // The training options given: those of `train` that shape a new model.
    TrainOptions train;
    // Whether any of them was given, rather than left at its default.
    bool trainingGiven = false;
    // Threads to work with, the command's own included.
    unsigned threads = 1;
};

// Runs the labeller until it is stopped; returns the exit status. `out` receives the line with
// the address to open.
using LabelRunner = std::function<int(const LabelOptions&, Console&, std::ostream& out)>;

}  // namespace tamrel
