/*
 * Sets up signal handling for the process, leaving temporary files to TemporaryNames.
 */
#include "io/OutputSignals.h"

#include <signal.h>

#include "io/TemporaryNames.h"

namespace tamrel {

void prepareOutputSignals() {
    ::signal(SIGXFSZ, SIG_IGN);
    TemporaryNames::removeOnSignals();
}

}  // namespace tamrel
