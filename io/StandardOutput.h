#pragma once

namespace tamrel {

// Makes sure, at start-up, that descriptors 0, 1 and 2 are open. One that is closed is taken by
// /dev/null opened the wrong way round (for writing as standard input, for reading as standard
// output or error), so that using it still fails as on a closed descriptor, while no file that
// the run opens can get its number and receive what was meant for the terminal.
void occupyClosedStandardDescriptors();

// Flushes standard output and throws FileError naming it when anything written to it was
// lost on the way (a full disk, /dev/full, a closed descriptor), as standard tools report a
// failed write of their output instead of exiting 0. Call it once the run's output is done.
void finishStandardOutput();

}  // namespace tamrel
