// A velmardb catalog as the SQL benchmarks serve it: opened under a bench's
// directory, with the operations the velmardb program composes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "rovel/db/catalog.h"
#include "rovel/dbrpc/analytics/agg_ops.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/analytics/composed.h"

namespace bench {

// The catalog under dir ("<dir>/db"); null with the error text in *err.
inline std::shared_ptr<rovel::db::Catalog> OpenCatalogIn(const std::string& dir, std::string* err) {
  rovel::db::CatalogConfig cc;
  cc.Dir = dir + "/db";
  auto opened = rovel::db::Catalog::OpenCatalogConfig(std::move(cc));
  if (!opened) {
    *err = "cannot open the catalog: " + opened.error().message();
    return nullptr;
  }
  return std::shared_ptr<rovel::db::Catalog>(std::move(*opened));
}

// A protocol server over cat with the operations the velmardb program
// composes; wrapReads, when given, stands between the server and the reads.
using WrapReads = rovel::dbrpc::WrapReads;
inline std::shared_ptr<rovel::dbrpc::Server> ComposedServer(std::shared_ptr<rovel::db::Catalog> cat,
                                                            const WrapReads& wrapReads = {}) {
  return rovel::dbrpc::ComposeServer(std::move(cat), wrapReads).server;
}

}  // namespace bench
