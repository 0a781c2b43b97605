// Definition statements: tables, indexes and materialized views. Each turns into
// one or two catalogue operations on the server; what is decided here is the
// primary-key rule of CREATE TABLE (a declared key is never changed silently),
// which administration action an index kind is, and the check and translation of
// a view's defining SELECT into the `ViewSpec` the server maintains. These
// statements act at once: they are not buffered by a client-side transaction.
//
// The executor's entry points are members of `Executor` (exec.h); the plain
// functions here hold no state and are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "repl/parse/statement.h"
#include "rovel/dbrpc/catalog_types.h"
#include "rovel/dbrpc/client/agg_client.h"

namespace rovel::dbrpc {
class Client;
}

namespace repl {

// True when the two attribute lists have the same length and are pairwise equal
// ignoring ASCII case, in order.
bool samePrimaryKey(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Checks a CREATE MATERIALIZED VIEW statement and builds the `ViewSpec` of its
// view; every refusal is made here, before any server call.
[[nodiscard]] base::Result<rovel::dbrpc::ViewSpec> viewSpecFromSelect(const Statement& s);
// The view metric function ("count", "sum", "avg") of an aggregate name.
[[nodiscard]] base::Result<std::string> viewAggFunc(std::string_view name);
// Every group column's key must be one of the GROUP BY texts, and the counts agree.
[[nodiscard]] base::Status groupsMatchGroupBy(const std::vector<rovel::dbrpc::ViewGroup>& groups,
                                              const std::vector<std::string>& groupBy);
// The canonical text of a view's defining SELECT.
std::string renderViewSelect(const Statement& sel);

// Client calls of a table's declared primary key (the client's own). A server
// without them answers "dbrpc: bad request", which is returned as it comes.
using rovel::dbrpc::PrimaryKey;
using rovel::dbrpc::SetPrimaryKey;

}  // namespace repl
