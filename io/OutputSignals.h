#pragma once

namespace tamrel {

// Sets up, once at start-up, how signals meet the files that the run writes: SIGXFSZ is
// ignored, so that a write beyond the file size limit (`ulimit -f`) fails with EFBIG and is
// reported like any other failed write, instead of ending the process with no word and a
// temporary file left behind; and SIGINT, SIGTERM and SIGHUP remove the named temporary files
// of outputs being written before they end the process (TemporaryNames).
void prepareOutputSignals();

}  // namespace tamrel
