// Reading ANSI SQL predicates as record-language constraints. The two languages
// differ where it matters (string comparison ignores case in the record language,
// identity comparison gives false where SQL gives NULL), so a lowering depends on
// the kind of every column it names and refuses whatever it cannot make mean the
// same in both.
//
// No predicate form is lowered yet: `Lower` refuses every predicate with an
// `Unsupported` error saying so, which callers report as they will report any
// other refusal. Every call is a pure function of its arguments.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ansi {

// The kind of a column as far as lowering is concerned.
enum Kind : int {
  KindNone = 0,  // known, but without a scalar type
  KindInt = 1,
  KindReal = 2,
  KindString = 3,
  KindBool = 4,
  KindTimestamp = 5,  // unix-epoch seconds
};

// A column's kind and whether the column is known at all.
using ColumnLookup = std::function<std::pair<Kind, bool>(std::string_view name)>;

// A lookup over the given names, compared without regard to case (of two names
// equal but for case, the later one in map order wins).
ColumnLookup KindsFromNames(const std::map<std::string, Kind>& kinds);

// Every refusal of a predicate passes base::Is for this sentinel.
inline const base::Error ErrUnsupported = base::Error::Sentinel("unsupported predicate");

// A refusal: its text is "unsupported predicate: " followed by the reason.
struct Unsupported {
  std::string Reason;
  [[nodiscard]] base::Error Error() const;
};

// Whether err is a refusal of a predicate.
bool IsUnsupported(const base::Error& err);

// The record-language constraint equivalent to an ANSI predicate, typing bare
// columns through columns (an empty lookup knows no column).
[[nodiscard]] base::Result<std::string> Lower(std::string_view predicate, const ColumnLookup& columns);

}  // namespace ansi
