// The wire-form read of the SELECT path lives on Executor (queryAdsWire, exec.h):
// rows in the binary record format become records without copying their trees. A
// projected row is taken only when every attribute its values read came with it;
// otherwise the read fails with ErrProjectedWireMissingRef and the caller repeats
// it in text form, where the server adds the referenced attributes. queryRowsWire
// (also on Executor) streams the same rows: each row's bytes to a reader that may
// take it as it is, else the decoded record.
#pragma once

#include "repl/exec/exec.h"
