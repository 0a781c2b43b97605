// The text of one encoded value node, written straight from its bytes without
// building a syntax tree: the compact tree text (every operator node in
// parentheses, reals in their shortest form) with strings quoted by the old-syntax
// rules. The raw projection path writes "name = " and then this text.
//
// Every call appends to `dst`, checks every byte it reads, bounds nesting by the
// format's limit, and on failure leaves `dst` as it was with an error that passes
// base::Is for ErrMalformed. Sealed values are opened through the Sealer, read as
// "undefined" under undefSealed, or refused; their parts are never written.
// Calls keep no state and may run on many threads at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rovel::wire {

class InternTable;
class Sealer;

// A value node of an interned-names record; names through `table` (without one,
// every id fails).
[[nodiscard]] base::Status AppendNodeTextOldEnc(std::string& dst, std::string_view node,
                                                const InternTable* table, const Sealer* sealer,
                                                bool undefSealed);
// A value node of an inline-names record; any id form fails.
[[nodiscard]] base::Status AppendNodeTextInlineOldEnc(std::string& dst, std::string_view node,
                                                      const Sealer* sealer, bool undefSealed);

}  // namespace rovel::wire
