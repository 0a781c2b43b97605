// Projection from columns: a record of a converted segment built for one row
// with only the attributes a reader wants (its wanted remnant entries, the
// wanted column cells as literal nodes, the wanted cold-tail entries and
// group values), instead of the whole record rebuilt from remnant and
// columns. Every wanted attribute the whole record holds is in the
// projection with the same value node, except that a plan marked
// `evaluates` takes a computed column's value in place of the expression
// the remnant holds. Where anything stands in the way the projection
// declines and the caller rebuilds the whole record.
//
// `adClosed` tells whether a projected record can be evaluated on its own:
// every attribute its wanted attributes reach through references is in it
// or wanted (and so absent from the whole record too).
//
// A plan is shared read-only by the workers of a scan; each worker keeps
// its own scratch objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/wire/refs.h"

namespace rovel::wire {
class InternTable;
}

namespace rovel::collections {

class Codec;
struct colNative;

// The wanted attributes of one projection request.
struct projPlan {
  // The interned ids of the wanted names the table knows, sorted. A name
  // never interned matches only inline-named entries.
  std::vector<std::uint32_t> ids;
  // The caller's list, not copied: it must outlive the plan unchanged.
  const std::vector<std::string>* names = nullptr;
  std::vector<std::uint32_t> nameHashes;  // NameHash32 of each name
  // The consumer needs every projected record to pass adClosed.
  bool closure = false;
  // The consumer only evaluates the wanted attributes: a computed column's
  // value may stand in for the stored expression.
  bool evaluates = false;
  // Some wanted name is a sealed attribute.
  bool readsSealed = false;

  bool wantsID(std::uint32_t id) const;
  // The name equals a wanted name, ASCII letter case ignored.
  bool wantsName(std::string_view name) const;
  bool wantsNameBytes(std::string_view name) const { return wantsName(name); }
};

// None for an empty list. Names are looked up, never interned.
std::optional<projPlan> newProjPlan(const wire::InternTable& table, const std::vector<std::string>& names);

// One scan worker's buffers, reused from row to row.
struct projectScratch {
  std::string remnant;
  std::string expanded;
  std::string entries;  // the kept remnant entries
  std::string out;      // the finished record
  // Per (block, plan): the wanted schema slots.
  std::uint64_t coldBlk = 0;
  const projPlan* coldPlan = nullptr;
  std::vector<int> wantSlots;
  std::vector<int> substCand;  // wanted slots with a computed column
  // Per row: the substituted slots, their nodes and the keys they replace.
  std::vector<int> substIdx;
  std::vector<std::string> substNode;
  std::vector<std::uint32_t> substID;
  std::vector<std::string_view> substName;
  std::vector<int> substSeen;  // remnant entries met of each
};

// The projected record of segment row `row` of nat, whose frame is at off
// of arena; the bytes live in s.out until the next call with s. None: the
// caller must rebuild the record. deltaRead: the table reads delta records.
std::optional<std::string_view> projectFromColumns(const colNative& nat, int row, const projPlan& plan,
                                                   projectScratch& s, std::string_view arena, std::uint32_t off,
                                                   const Codec* segCodec, bool deltaRead);

// One scan worker's buffers of adClosed.
struct selfClosedScratch {
  std::vector<std::uint32_t> ids;
  std::vector<std::string_view> names;
  std::vector<std::string_view> nodes;
  std::vector<bool> reach;
  std::vector<bool> done;
  wire::NodeRefs refs;
};

// Whether the record can be evaluated on its own for the plan's wanted
// attributes (every entry without a plan). Function ids of id-keyed records
// are named through table.
bool adClosed(const wire::InternTable& table, std::string_view rec, const projPlan* plan, selfClosedScratch& s);

}  // namespace rovel::collections
