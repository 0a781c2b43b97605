// The wire-form read of the SELECT path lives on Executor (queryAdsWire, exec.h):
// rows in the binary record format become records without copying their trees. A
// projected row is taken only when every attribute its values read came with it;
// otherwise the read fails with ErrProjectedWireMissingRef and the caller repeats
// it in text form, where the server adds the referenced attributes.
#pragma once

#include "repl/exec.h"
