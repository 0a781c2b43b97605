// Whole records in the old line syntax, as the RPC layer hands them out: one
// "name = expression" entry per attribute in stored order, with the two type
// attributes taken apart when they hold string literals. Each entry is its own
// byte string, so a string value may hold line feeds: an entry split at its
// first " = " reads back, name as stored and expression through the old-syntax
// expression parser, to the stored attribute. A record that cannot be written
// that way (a name the old syntax cannot hold, a string ending in a backslash
// inside a longer expression) is left out and counted as unreadable.
//
// Sequences run on the caller's thread when walked, planning and reading
// afresh each time; the store must outlive them. What a RawAd holds is valid
// only until the callback returns: a caller that keeps a record copies it.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/query/query_phases.h"

namespace rovel::vm {
class Query;
}
namespace rovel::wire {
class InternTable;
class Sealer;
}

namespace rovel::collections {

struct RawAd {
  std::span<const std::string_view> Exprs;
  std::string_view MyType;
  std::string_view TargetType;
};

using RawVisitor = std::function<bool(const RawAd& ad)>;
using RawSeq = std::function<void(const RawVisitor& visit)>;

// The records q matches (a null q matches all); full / keyless reader.
RawSeq QueryRaw(const Collection& c, std::shared_ptr<const vm::Query> q);
RawSeq QueryRawRedacted(const Collection& c, std::shared_ptr<const vm::Query> q);
RawSeq QueryRawStats(const Collection& c, std::shared_ptr<const vm::Query> q, bool redact,
                     ScanStats* stats);
// Every record.
RawSeq ScanRaw(const Collection& c);
RawSeq ScanRawRedacted(const Collection& c);
RawSeq ScanRawStats(const Collection& c, bool redact, ScanStats* stats);

// One record's lines: entry k is buf[offs[k], offs[k+1]); reused record after
// record.
struct rawLines {
  std::string buf;
  std::vector<std::size_t> offs;
  std::string_view myType, targetType;
};
// Renders an encoded record (inline or interned names) into out; false when it
// cannot be written in the old syntax (out then holds no lines).
bool appendWireAd(const Collection& c, std::string_view rec, rawLines& out, bool redact);
// Appends one entry "name = text" to buf for an encoded node (ids resolved
// through table when given, else inline names), or leaves buf unchanged and
// answers false when the entry would not read back to the stored attribute.
// withhold writes a sealed value without the key as undefined.
bool appendOldEntry(std::string& buf, std::string_view name, std::string_view node,
                    const wire::InternTable* table, const wire::Sealer* sealer, bool withhold);

}  // namespace rovel::collections
