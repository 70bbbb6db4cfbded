#include "histogram/HistogramOperationError.h"

// The class is complete in its header; this unit keeps the one-source-per-class layout.
