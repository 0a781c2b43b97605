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
#include <vector>

#include "rovel/collections/collection.h"
#include "rovel/collections/query_phases.h"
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
// row of error values.
void projectInto(wireScope& scope, std::string_view rec, const NameList& names,
                 std::vector<Value>& values);

// A fingerprint of the stored expressions of the named attributes: records
// whose listed attributes are written identically share it, whatever else
// they hold. No evaluation takes place.
std::uint64_t ProjectionChecksum(const Rovel& rec, const NameList& names);

// Reusable buffers of narrowAd.
struct narrowScratch {
  std::string entries;
  std::string out;
};
using narrowKeep = wire::FnRef<bool(std::uint32_t id, std::string_view name)>;
// The record reduced to the entries keep accepts (id 0 and the name for inline
// keys, the id and an empty name otherwise), with an empty hot table; the
// result lives in scratch until its next use. False for a malformed record.
bool narrowAd(narrowScratch& scratch, std::string_view rec, narrowKeep keep,
              std::string_view& out);

}  // namespace rovel::collections
