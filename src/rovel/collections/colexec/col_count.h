// How many live records of a table satisfy a query, answered from the
// columnar form of its sealed segments: a chain of strategies, cheapest
// first, each giving the exact count or declining. The multi-field numeric
// count narrows slots; the presence count answers "x is undefined" and its
// negation; the scoped count evaluates any column-safe query row by row
// through the columns. When the chain declines (ok false, count 0) the
// caller counts with its row scan.
//
// Tables whose rows inherit from a parent decline: the columns hold only a
// row's own attributes. Redacted counts read sealed attributes as hidden
// and decline when the query reads a private attribute.
//
// Threads: any number of counts at once, beside writers; each shard is read
// at its own snapshot and its windows released before the next.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace rovel::vm {
class Query;
}

namespace rovel::collections {

class Collection;
struct adSchema;
class BlockCache;

// The attribute id of a query that is one presence probe on a schema field,
// and whether it asks for absence.
std::optional<std::pair<std::uint32_t, bool>> presencePredOnField(const Collection& c, const vm::Query& q,
                                                                  const adSchema& s);
std::pair<std::int64_t, bool> PresenceCountQuery(const Collection& c, const vm::Query& q);
std::pair<std::int64_t, bool> schemaScanPresenceCount(const Collection& c, std::uint32_t id, bool absent,
                                                      BlockCache* cache);

// Which strategies the chain may take (tests force each one alone).
struct countPaths {
  bool numeric = true;
  bool presence = true;
  bool vectors = true;  // the vector count, with its scope and record fallbacks
};

std::pair<std::int64_t, bool> countQueryAs(const Collection& c, std::shared_ptr<const vm::Query> q, bool redacted,
                                           const countPaths& paths = {});
std::pair<std::int64_t, bool> CountQuery(const Collection& c, const std::shared_ptr<const vm::Query>& q);
std::pair<std::int64_t, bool> CountQueryRedacted(const Collection& c, const std::shared_ptr<const vm::Query>& q);
// The constraint text compiled; a text that does not compile declines.
std::pair<std::int64_t, bool> CountConstraint(const Collection& c, std::string_view text);
std::pair<std::int64_t, bool> CountConstraintRedacted(const Collection& c, std::string_view text);

// The last step of the chain: declines when a secondary index could narrow
// the query, else the vector count.
std::pair<std::int64_t, bool> vectorCountUnlessIndexed(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                                                       bool redacted);

}  // namespace rovel::collections
