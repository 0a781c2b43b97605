// Batch key lookups of an append-only store: the records whose integer
// attribute equals one of a list of keys, optionally restricted by a further
// condition. The lookup is an ordinary compiled query,
// member(attribute, {k1, k2, ...}) (or where && member(...)), which the index
// planner answers through an index on the attribute when one serves it; it
// runs shard by shard behind two filters: a shard whose usable probes can
// never match is not read, and a window whose zone range of the attribute
// lies wholly outside the smallest and largest key is dropped unread.
//
// Walks run on the caller's thread, plan afresh each time and pin one shard's
// windows at a time. Records that do not decode are counted and left out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/scan.h"

namespace rovel::vm {
class Query;
}

namespace rovel::collections {

// The expression member(attribute, {k1, ...}) with the keys in the given
// order (duplicates kept), or where && member(...) when where is given.
ast::ExprPtr batchKeyExpr(const std::string& attribute, const std::vector<std::int64_t>& keys,
                          const ast::ExprPtr& where);
// The same compiled at the current time.
std::shared_ptr<const vm::Query> BatchKeyQueryWhere(const std::string& attribute,
                                                    const std::vector<std::int64_t>& keys,
                                                    const ast::ExprPtr& where);
std::shared_ptr<const vm::Query> BatchKeyQuery(const std::string& attribute,
                                               const std::vector<std::int64_t>& keys);
// The smallest and the largest key of a non-empty list.
std::pair<std::int64_t, std::int64_t> keyBounds(const std::vector<std::int64_t>& keys);

// The lookups; an empty key list delivers nothing. The redacted one reads as
// a keyless reader (sealed attributes undefined); stats (may be null) counts
// windows and records.
Walk LookupKeys(const Collection& c, std::string attribute, std::vector<std::int64_t> keys);
Walk LookupKeysRedacted(const Collection& c, std::string attribute,
                        std::vector<std::int64_t> keys);
Walk LookupKeysStats(const Collection& c, std::string attribute, std::vector<std::int64_t> keys,
                     ScanStats* stats);
Walk LookupKeysWhere(const Collection& c, std::string attribute, std::vector<std::int64_t> keys,
                     ast::ExprPtr where);
Walk LookupKeysWhereRedacted(const Collection& c, std::string attribute,
                             std::vector<std::int64_t> keys, ast::ExprPtr where);
Walk LookupKeysWhereStats(const Collection& c, std::string attribute,
                          std::vector<std::int64_t> keys, ast::ExprPtr where, ScanStats* stats);

// How many windows a lookup would scan and how many it would prune by zone
// maps, reading no records.
struct KeySegments {
  std::int64_t scanned = 0;
  std::int64_t pruned = 0;
};
KeySegments LookupKeysSegments(const Collection& c, const std::string& attribute,
                               const std::vector<std::int64_t>& keys);

}  // namespace rovel::collections
