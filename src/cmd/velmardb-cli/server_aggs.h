// The aggregates a server stores: the shell's SQL decides from this process's
// aggregate registry whether a name is an aggregate, so the names of the
// server's stored aggregates are registered here too, each as an aggregate
// the server computes. A statement naming one is parsed as an aggregate and
// sent to the server; reducing it in the shell fails with a clear error,
// since the shell does not hold the aggregate's code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rovel {
class Rovel;
}
namespace rovel::dbrpc {
class Client;
}

namespace cli {

// The names of the records of the table user_functions that are aggregates
// in state "ok" and whose names an expression can call; in record order.
std::vector<std::string> storedAggregateNames(const std::vector<std::shared_ptr<rovel::Rovel>>& records);

// Registers each of names that this process has no aggregate under as an
// aggregate the server computes; the names registered.
std::vector<std::string> registerServerAggregates(const std::vector<std::string>& names);

// Reads the server's stored aggregates and registers them; the names
// registered. A server without the table, or one that refuses the read,
// has none to learn.
std::vector<std::string> learnServerAggregates(const base::ContextPtr& ctx,
                                               const std::shared_ptr<rovel::dbrpc::Client>& c);

}  // namespace cli
