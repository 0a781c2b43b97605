// A velmardb catalog as the SQL benchmarks serve it: opened under a bench's
// directory, with the operations the velmardb program composes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "rovel/db/catalog.h"
#include "rovel/dbrpc/analytics/agg_ops.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/server/admin_ops.h"
#include "rovel/dbrpc/server/db_catalog.h"
#include "rovel/dbrpc/server/inspect_ops.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/server/txn_ops.h"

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
using WrapReads =
    std::function<std::shared_ptr<rovel::dbrpc::Operations>(std::shared_ptr<rovel::dbrpc::Operations>)>;
inline std::shared_ptr<rovel::dbrpc::Server> ComposedServer(std::shared_ptr<rovel::db::Catalog> cat,
                                                            const WrapReads& wrapReads = {}) {
  namespace dbrpc = rovel::dbrpc;
  auto dbcat = std::make_shared<dbrpc::DBCatalog>(std::move(cat));
  auto txn = std::make_shared<dbrpc::TxnOps>(dbcat);
  auto admin = std::make_shared<dbrpc::AdminOps>(dbcat, txn);
  auto inspect = std::make_shared<dbrpc::InspectOps>(dbcat, admin);
  auto analytics = std::make_shared<dbrpc::AnalyticsOps>(dbcat, inspect);
  std::shared_ptr<dbrpc::Operations> reads = std::make_shared<dbrpc::ReadOps>(dbcat, analytics);
  if (wrapReads) reads = wrapReads(std::move(reads));
  auto server = dbrpc::Server::New(dbcat, std::move(reads));
  admin->Bind(server);
  return server;
}

}  // namespace bench
