// Identities of the records of the federated archives (`history`,
// `epoch_history`, `job_metrics`): when two archive records are the same, the
// 16-byte digest of an identity, a record's retention term, the twin key that
// joins the two, and the size estimate that bounds catch-up batches. A hub
// archive replays a spoke's records after every reconnect; these let the
// archive sink recognise the records it already holds.
//
// Everything here is pure and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/ast/ast.h"

namespace rovel {
class Rovel;
struct Value;
}  // namespace rovel
namespace rovel::db {
class ArchiveTable;
}

namespace federate {

using Digest = std::array<std::uint8_t, 16>;

// One part of a table's identity: an integer part reads a 64-bit integer, a
// string part a non-empty string (an empty one counts as unset).
struct idPart {
  std::string attr;
  bool integer = false;
  bool required = false;
};

struct idVal {
  bool set = false;
  std::string s;
  std::int64_t i = 0;
};

// The identity parts of a table in their fixed order; empty for a table
// without identities. Table names are compared exactly.
const std::vector<idPart>& identityParts(std::string_view table);
// The attribute that dates a record of the table for retention:
// `SampleTime`, `EpochWriteDate` or `EnteredHistoryTime`.
std::string_view retentionAttr(std::string_view table);

struct recordIdentity {
  const std::vector<idPart>* parts = nullptr;  // the table's fixed list
  std::vector<idVal> vals;                     // one per part, in part order

  // SHA-256 over the parts, cut to 16 bytes; string parts lower-cased, so
  // they compare without regard to case.
  Digest digest() const;
  // Whether a set part reads attr (compared without regard to case).
  bool pins(std::string_view attr) const;
  // The record-language constraint that selects this identity's records of
  // the jobqd: extra first (empty or a retention term), then the integer
  // parts, `JobqdName`, then the string parts as read.
  std::string probeConstraint(std::string_view jobqd, std::string_view extra) const;
};

// The identity of a record of the table; none for a table without parts, an
// absent record, or a required part that is not set.
std::optional<recordIdentity> archiveIdentity(std::string_view table, const rovel::Rovel* record);
// The same from a projected row, one value per part in part order.
std::optional<recordIdentity> identityFromValues(std::string_view table,
                                                 std::span<const rovel::Value> values);

// `<attr> == <numberLit(value)>` for the table's retention attribute read as
// a number; none when it is no finite number.
std::optional<std::string> retentionTerm(std::string_view table, const rovel::Rovel* record);
// Present, with an identity and a retention term.
bool probeable(std::string_view table, const rovel::Rovel* record);

struct TwinKey {
  std::string term;  // the retention term
  Digest key{};      // SHA-256 of the identity digest and the term, cut to 16 bytes
};
// None when the record is absent, has no identity or no retention term.
std::optional<TwinKey> twinKey(std::string_view table, const rovel::Rovel* record);
Digest twinKeyOf(const Digest& identity, std::string_view term);

// Whether the archive's retention can have removed older records: an age
// limit, a segment count at its limit, or a byte cap that one more average
// segment would pass.
bool retentionDropped(rovel::db::ArchiveTable& archive);

// A rough byte size of a record in memory, walking its tree at most 8 levels
// deep; 0 for a record without a tree. It only bounds a batch's memory.
std::int64_t approxAdBytes(const rovel::Rovel* record);
std::int64_t approxAttrBytes(const rovel::ast::Rovel* tree, int depth);
std::int64_t approxExprBytes(const rovel::ast::Expr* e, int depth);

}  // namespace federate
