// Projections: for every record a compiled query matches, the values of a list
// of named attributes in the order given, read straight from the encoded
// record where they are stored as literals and evaluated on the decoded record
// otherwise. Also the fingerprint of a record's stored expressions for a list
// of names, and the byte-level narrowing of an encoded record to the
// attributes a caller keeps.
//
// Sequences run on the caller's thread when walked, planning afresh each time;
// the store must outlive them. The row handed to the visitor is reused record
// after record (except on stores whose records have parents): a visitor that
// keeps one copies it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/wire/fn_ref.h"
#include "rovel/value.h"

namespace rovel {
class Rovel;
}
namespace rovel::vm {
class Query;
}

namespace rovel::collections {

struct wireScope;
struct readAlong;

using ProjectVisitor = std::function<bool(const std::vector<Value>& row)>;
using ProjectSeq = std::function<void(const ProjectVisitor& visit)>;

// The records q matches (a null q matches all), full / keyless reader. On a
// keyless read private attributes, and on a store that seals values its
// sealed attributes, read as undefined.
ProjectSeq QueryProject(const Collection& c, std::shared_ptr<const vm::Query> q, NameList names);
ProjectSeq QueryProjectStats(const Collection& c, std::shared_ptr<const vm::Query> q,
                             NameList names, ScanStats* stats);
ProjectSeq QueryProjectRedacted(const Collection& c, std::shared_ptr<const vm::Query> q,
                                NameList names);
ProjectSeq QueryProjectStatsRedacted(const Collection& c, std::shared_ptr<const vm::Query> q,
                                     NameList names, ScanStats* stats);

// Fills values (as long as names) for one encoded record; the scope's ctx and
// dict are the caller's. A record that must be decoded and cannot be yields a
// row of error values. With along (valid for rec, the names' nodes found by
// the full reader's in-place match), the nodes are taken from it instead of
// being looked up again.
void projectInto(wireScope& scope, std::string_view rec, const NameList& names,
                 std::vector<Value>& values, const readAlong* along = nullptr);

// A fingerprint of the stored expressions of the named attributes: records
// whose listed attributes are written identically share it, whatever else
// they hold. No evaluation takes place.
std::uint64_t ProjectionChecksum(const Rovel& rec, const NameList& names);

// Reusable buffers of narrowAd and of the reference-keeping narrowing.
struct narrowScratch {
  std::string entries;
  std::string out;
  std::vector<std::uint32_t> ids;
  std::vector<std::string_view> nodes;
  std::vector<bool> keep;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> byID;  // (id, entry), sorted
  std::vector<std::uint32_t> refIDs;
};
using narrowKeep = wire::FnRef<bool(std::uint32_t id, std::string_view name)>;
// The record reduced to the entries keep accepts (id 0 and the name for inline
// keys, the id and an empty name otherwise), with an empty hot table; the
// result lives in scratch until its next use. False for a malformed record.
bool narrowAd(narrowScratch& scratch, std::string_view rec, narrowKeep keep,
              std::string_view& out);

struct wireSubsetSelector;

// The narrowing state of one row-producing task: buffers, and the local ids a
// selector wants in the segment dictionary last seen, recomputed when records
// of another dictionary arrive.
struct wireNarrower {
  narrowScratch scratch;
  const SegDictHandle* dict = nullptr;
  bool haveLocal = false;
  std::vector<std::uint32_t> localIDs;  // sorted

  const std::vector<std::uint32_t>& localWanted(const wireSubsetSelector& sel,
                                                const SegDictHandle* d);
};
// A dictionary-coded record narrowed to what sel wants (with what the kept
// entries reference, when sel chases references); every other record, and one
// that cannot be narrowed, comes back unchanged. The result may live in n.
std::string_view narrowProjected(wireNarrower& n, const wireSubsetSelector& sel,
                                 const SegDictHandle* dict, std::string_view rec);

}  // namespace rovel::collections
