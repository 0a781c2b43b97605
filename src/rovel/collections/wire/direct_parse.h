// The direct text-to-binary expression parser: the text of one expression in the
// bracketed syntax read straight into encoded nodes, without a syntax tree. It is
// a fast path for the stream encoder, not a second grammar: it handles the common
// constructs, stores for them exactly the bytes that parsing into a tree and
// encoding the tree stores, and refuses the rest with ErrNotNative or a short
// error, after which the caller parses the text into a tree instead.
//
// Safe to call from any number of threads at once: each call takes its own state
// from a process-wide pool and writes only its own buffer; the InternTable locks
// for itself.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rovel::wire {

class InternTable;

// Appends the single node of `text` to buf, with names interned through `table`
// (interned form, !inlineKeys) or written inline. On error buf may hold a partial
// node, which the caller cuts off; names interned before the error stay interned.
// Nesting too deep to parse safely is refused with ErrNotNative.
[[nodiscard]] base::Status parseExprToWire(std::string_view text, InternTable* table, bool inlineKeys,
                                           std::string& buf);

}  // namespace rovel::wire
