// Server-side top-k for SELECT ... ORDER BY one column LIMIT k: the qualification,
// the per-table memory of attributes that can order it (those with a value index or
// zone maps), and the call with its fallback to the plain read. The operations are
// members of Executor (exec.h); this header names the refusal they recognise.
#pragma once

#include "repl/exec/exec.h"
#include "rovel/dbrpc/client/topk_client.h"
