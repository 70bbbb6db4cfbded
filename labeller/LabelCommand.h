#pragma once

#include <iosfwd>

#include "commands/Console.h"
#include "commands/LabelOptions.h"

namespace tamrel {

// `tamrel label`: opens (or makes) the session, starts the server, prints the one line with
// the session and the address to open on `out`, and answers the page until SIGINT, SIGTERM or
// SIGHUP, when it stops after the requests being answered. Returns the exit status; throws
// UsageError for options that cannot be run.
int runLabel(const LabelOptions& options, Console& console, std::ostream& out);

}  // namespace tamrel
