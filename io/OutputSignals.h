#pragma once

namespace tamrel {

// Sets up, once at start-up, how signals meet the files that the run writes: SIGXFSZ is
// ignored, so that a write beyond the file size limit (`ulimit -f`) fails with EFBIG and is
// reported like any other failed write, instead of ending the process with no word and a
// temporary file left behind.
void prepareOutputSignals();

}  // namespace tamrel
