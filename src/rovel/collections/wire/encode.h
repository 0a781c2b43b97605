// Encoders of the binary record format: a syntax-tree record in, one encoded
// record appended to the caller's buffer. Two key forms exist: interned names
// (every name written as its id in an InternTable, for a store that keeps the
// table) and inline names (self-contained, for the protocol and drop-box files).
// A small hot table near the front lets readers reach chosen attributes without
// scanning the body. Also here: the nesting checks, the builders that assemble
// records from already encoded pieces, and the pool of scratch buffers.
//
// Every encoder appends to `dst` and leaves the bytes already there in front; on
// failure `dst` is left exactly as it was. The encoders refuse, rather than store,
// anything that readers would not accept: a value nesting past the limit (a
// DepthError), a scope that does not fit its byte, a hot offset past 32 bits.
// Encoders may run at once on many threads; they share only the InternTable, the
// scratch pool and read-only tables. The hot sets, the predicate and the Sealer a
// caller passes must not change during the call; a Sealer is called concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/wire/fn_ref.h"
#include "rovel/collections/wire/format.h"

namespace rovel::wire {

class InternTable;
class Sealer;

struct hotPair {
  uint32_t id;
  uint32_t off;
};

// Ids to list in an interned-names record's hot table.
using HotIDSet = std::unordered_set<uint32_t>;

// Names to put first in an inline-names record, already folded to lower case
// (ASCII letters only). Looked up by view, so the encoder never copies a name.
struct HotNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using HotNameSet = std::unordered_set<std::string, HotNameHash, std::equal_to<>>;

// Whether an attribute (by its name as written) is to be sealed.
using SealPredicate = FnRef<bool(std::string_view name)>;

// Interned names, no hot table, flags 0x00.
[[nodiscard]] base::Status Encode(std::string& dst, const ast::Rovel* record, InternTable& table);
// Interned names with pairs for the attributes whose id is in hotIDs (which may be
// null); flags 0x04 when `closed` says the hot set is closed over references.
[[nodiscard]] base::Status EncodeWithHotClosure(std::string& dst, const ast::Rovel* record,
                                                InternTable& table, const HotIDSet* hotIDs,
                                                bool closed);
[[nodiscard]] base::Status EncodeWithHot(std::string& dst, const ast::Rovel* record,
                                         InternTable& table, const HotIDSet* hotIDs);
// As EncodeWithHot; attributes for which shouldSeal holds are sealed through
// `sealer` and never listed hot. Sealing happens only when both are given.
[[nodiscard]] base::Status EncodeWithHotSealed(std::string& dst, const ast::Rovel* record,
                                               InternTable& table, const HotIDSet* hotIDs,
                                               SealPredicate shouldSeal, const Sealer* sealer);

// Inline names, no hot table, flags 0x02.
[[nodiscard]] base::Status EncodeInline(std::string& dst, const ast::Rovel* record);
// Inline names; the attributes named in hotNames (may be null) come first.
[[nodiscard]] base::Status EncodeInlineWithHot(std::string& dst, const ast::Rovel* record,
                                               const HotNameSet* hotNames);
[[nodiscard]] base::Status EncodeInlineWithHotSealed(std::string& dst, const ast::Rovel* record,
                                                     const HotNameSet* hotNames,
                                                     SealPredicate shouldSeal,
                                                     const Sealer* sealer);
// A delta record (flags 0x0A): the attributes a write changed, in record order.
[[nodiscard]] base::Status EncodeInlineDeltaSealed(std::string& dst, const ast::Rovel* record,
                                                   SealPredicate shouldSeal, const Sealer* sealer);

// Depth of the deepest node in the encoded form of expr (0 for a literal or a
// reference, and for a negated positive literal, which is stored as one literal).
// Walks without recursing, so trees of any depth are safe.
int64_t ExprDepth(const ast::Expr* expr);
// A DepthError for `name` when expr nests deeper than the limit.
[[nodiscard]] base::Status CheckExprDepth(std::string_view name, const ast::Expr* expr);
// CheckExprDepth over every attribute in record order; the first error.
[[nodiscard]] base::Status CheckDepth(const ast::Rovel* record);
// Whether `node` is exactly one well-formed node of the key form within the limit.
bool nodeFits(std::string_view node, bool inlineKeys);

// Builders for records assembled from encoded pieces. BuildAd copies `head` (the
// header, everything before the hot table), writes an empty hot table, `count`
// and `body`.
std::string BuildAd(std::string_view head, uint64_t count, std::string_view body);
void AppendKey(std::string& dst, bool inlineKeys, uint32_t id, std::string_view name);
void AppendIntNode(std::string& dst, int64_t v);
void AppendRealNode(std::string& dst, double f);
void AppendStringNode(std::string& dst, std::string_view s);
void AppendBoolNode(std::string& dst, bool b);
void AppendUndefinedNode(std::string& dst);
void AppendListHeader(std::string& dst, uint64_t n);

// The process-wide pool of scratch buffers (safe for concurrent use). A new buffer
// has capacity 4096; one that grew past 1 MiB is dropped rather than kept.
std::string getScratch();
void putScratch(std::string buf);

}  // namespace rovel::wire
