// The closure of a table's match-root attributes over one record: what the
// record's encoder lists in its hot table, flagged closed when the closure is
// complete, so that a match finds everything it reads there.
//
// Threads: safe from any writing thread; the hot-set holder is read
// atomically and never changed here.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/collections/wire/encode.h"

namespace rovel::collections {

class Collection;

// The lower-cased names of the record's attributes that the roots reach
// through references, in the order found (a root the record lacks adds
// nothing); false when some expression on the way reads the whole record.
std::pair<std::vector<std::string>, bool> astClosure(const ast::Rovel& record,
                                                     const std::vector<std::string>& roots);

// The hot set to encode one record with: the table's current hot set plus the
// closure of its match roots over the record (their names interned), and
// whether that closure is complete. Without roots, or when none is present,
// the current hot set and false.
struct hotEncodeSet {
  std::shared_ptr<const wire::HotIDSet> ids;
  bool closed = false;
};
hotEncodeSet hotSetForEncode(Collection& c, const ast::Rovel& record);

}  // namespace rovel::collections
