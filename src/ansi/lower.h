// Reading ANSI SQL predicates as record-language constraints. The two languages
// differ where it matters (string comparison ignores case in the record language,
// identity comparison gives false where SQL gives NULL), so a lowering depends on
// the kind of every column it names and refuses whatever it cannot make mean the
// same in both, with an `Unsupported` sentence that says why.
//
// A predicate may hold "?" placeholders; it then lowers to a `Template` whose
// values are bound later, each binding independent of the others. Every call is
// a pure function of its arguments; a template is immutable once built.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// The deepest nesting of parentheses and NOT a predicate may have: deeper ones
// are refused rather than read by a recursion the input bounds.
inline constexpr int kMaxNesting = 1000;

// A value bound to a placeholder. Unsigned 8- and 16-bit integers and byte
// strings are types a caller may hold but that have no binding (refused).
struct Bytes {
  std::string Data;
};
using BindValue = std::variant<std::monostate,  // a null parameter
                               bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t,
                               float, double, std::string, Bytes>;

// One placeholder: the column it is compared with, as written, and its kind.
struct Param {
  std::string Column;
  ansi::Kind Kind = KindNone;
  bool operator==(const Param&) const = default;
};

// A lowered predicate: fixed record-language text with one slot per
// placeholder, in order of appearance.
class Template {
 public:
  // One fragment: fixed text (slot -1), or a placeholder's comparison, which
  // binding renders with the value bound to its slot.
  struct Frag {
    std::string text;
    int slot = -1;
    std::string column;
    ansi::Kind kind = KindNone;
    std::string op;  // "=" for an IN element, ">=" and "<=" for BETWEEN's bounds
    bool positive = true;
  };

  // The placeholders' columns and kinds in slot order.
  const std::vector<Param>& Params() const { return params_; }
  // The constraint text with one value per placeholder, in slot order. A
  // count other than the placeholders' is a plain error; a value without a
  // faithful record-language form, or one that does not suit its column, is
  // refused as unsupported.
  [[nodiscard]] base::Result<std::string> Bind(const std::vector<BindValue>& values) const;

 private:
  friend base::Result<Template> LowerTemplate(std::string_view predicate, const ColumnLookup& columns);
  std::vector<Frag> body_;
  std::vector<Param> params_;
};

// The template of an ANSI predicate, typing bare columns through columns (an
// empty lookup knows no column).
[[nodiscard]] base::Result<Template> LowerTemplate(std::string_view predicate, const ColumnLookup& columns);

// The record-language constraint equivalent to an ANSI predicate without
// placeholders.
[[nodiscard]] base::Result<std::string> Lower(std::string_view predicate, const ColumnLookup& columns);

// The record-language string literal of text.
std::string RovelString(std::string_view text);

}  // namespace ansi
