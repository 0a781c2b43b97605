// The seal stamp, the text that names the sealed set of a store, and the two
// files that record seal migrations: the done marker "sealed-attrs.done" (the
// stamp the store is certified seal-clean for) and the progress file
// "sealed-attrs.progress" (one compact JSON object).
//
// Stamp: the header line "sealed v2", then one line per configured encrypted
// name (folded, sorted), every line ending in a line feed. A name that cannot
// stand on a line as it is (it holds a line feed, a quote, a backslash or
// another character that is not printable, or it is empty) is written in its
// double-quoted escaped form, so that a stamp always reads back to the names
// it was built from; a plain name never starts with a quote.
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rovel::collections {

inline constexpr int kSealStampVersion = 2;
inline constexpr std::string_view kSealDoneFile = "sealed-attrs.done";
inline constexpr std::string_view kSealProgressFile = "sealed-attrs.progress";

// The stamp of the names, in the given order.
[[nodiscard]] std::string sealStampFor(const std::vector<std::string>& names);

struct parsedSealStamp {
  std::string header;
  std::set<std::string> names;
};
// Split at line feeds: the first piece is the header, every later non-empty
// piece a name (quoted ones unescaped; one that does not unescape is kept as
// written).
[[nodiscard]] parsedSealStamp parseSealStamp(std::string_view stamp);

// Whether a certificate for stamp a also certifies stamp b: a's header is not
// empty and equals b's, and every name of b is a name of a.
[[nodiscard]] bool sealStampCovers(std::string_view a, std::string_view b);

// The progress of a migration toward a stamp.
struct sealProgress {
  std::string stamp;
  std::uint32_t retiredBelow = 0;  // dictionary ids 1 .. retiredBelow-1 are retired
  std::vector<std::string> verified;  // "<shard>/<segment file>" known clean
};
// Compact JSON, members version, stamp, retired_below, verified (null when
// empty).
[[nodiscard]] std::string encodeSealProgress(const sealProgress& p);
// None for anything that is not such an object of version 1 with a stamp.
[[nodiscard]] std::optional<sealProgress> decodeSealProgress(std::string_view data);

}  // namespace rovel::collections
