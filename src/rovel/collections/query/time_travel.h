// Queries as of a past time: each shard is scanned at the commit sequence its
// time index gives for that time (Collection::resolveAsOf), with the store's
// ordinary query scan, shard by shard in index order.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "rovel/collections/query/scan.h"

namespace rovel::collections {

// The records q matches as of t, full / keyless reader. The resolution runs
// here, before anything is read, and its error comes back at once; a time at
// or after now reads the newest state. A shard with no checkpoint at or
// before t shows nothing.
[[nodiscard]] base::Result<Walk> QueryAsOf(const Collection& c, std::shared_ptr<const vm::Query> q,
                                           std::chrono::system_clock::time_point t);
[[nodiscard]] base::Result<Walk> QueryAsOfRedacted(const Collection& c,
                                                   std::shared_ptr<const vm::Query> q,
                                                   std::chrono::system_clock::time_point t);
[[nodiscard]] base::Result<Walk> queryAsOfAs(const Collection& c,
                                             std::shared_ptr<const vm::Query> q,
                                             std::chrono::system_clock::time_point t,
                                             bool keyless);

}  // namespace rovel::collections
