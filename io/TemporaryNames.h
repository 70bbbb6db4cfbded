#pragma once

#include <cstddef>
#include <string>

namespace tamrel {

// The names of the temporary files that exist while outputs are written, kept where a signal
// handler can reach them: once removeOnSignals() is called, SIGINT, SIGTERM and SIGHUP remove
// every recorded file and then end the process as the signal would have, so that its exit
// status is still the signal's. The names sit in a fixed number of slots marked with atomics,
// since a handler may neither allocate nor lock.
//
// The recording side is meant for one thread at a time (the one that writes outputs), with the
// three signals blocked around the creation of a file and its add(), and around its rename or
// removal and its remove(), so that no handler sees a file without its name or a name that is
// gone.
class TemporaryNames {
  public:
    static constexpr std::size_t slotCount = 8;
    static constexpr std::size_t maxNameBytes = 4096;

    // Installs the handlers of the three signals; one that the process ignores (as under
    // nohup) stays ignored.
    static void removeOnSignals();

    // Records `name`, relative to the working directory or absolute, and returns its slot; -1
    // when every slot is taken or the name is too long, in which case a signal leaves that file
    // behind (every other way out still removes it).
    static int add(const std::string& name);

    // Forgets the name in `slot`, as add() returned it; -1 is ignored.
    static void remove(int slot);
};

}  // namespace tamrel
