#include "io/OutputSignals.h"

#include <signal.h>

namespace tamrel {

void prepareOutputSignals() {
    ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace tamrel
