// The velmardb side of the SQL benchmarks: a catalog served by the database
// protocol's server with the operations the velmardb program composes (counted by
// operation), on TCP loopback, and one client connected to it.
#pragma once

#include <memory>

#include "counting_ops.h"
#include "dbrpc_loopback.h"
#include "rovel/db/catalog.h"
#include "rovel/dbrpc/admin_ops.h"
#include "rovel/dbrpc/db_catalog.h"
#include "rovel/dbrpc/inspect_ops.h"
#include "rovel/dbrpc/read_ops.h"
#include "rovel/dbrpc/server.h"
#include "rovel/dbrpc/txn_ops.h"

namespace bench {

struct ServedCatalog {
  std::shared_ptr<CountingOps> ops;
  std::shared_ptr<rovel::dbrpc::Server> server;
  std::unique_ptr<tolvan::stream::Listener> ln;
  std::shared_ptr<rovel::dbrpc::Client> client;
};

inline ServedCatalog ServeCatalog(std::shared_ptr<rovel::db::Catalog> cat) {
  namespace dbrpc = rovel::dbrpc;
  ServedCatalog s;
  auto dbcat = std::make_shared<dbrpc::DBCatalog>(std::move(cat));
  auto txn = std::make_shared<dbrpc::TxnOps>(dbcat);
  auto admin = std::make_shared<dbrpc::AdminOps>(dbcat, txn);
  auto inspect = std::make_shared<dbrpc::InspectOps>(dbcat, admin);
  auto reads = std::make_shared<dbrpc::ReadOps>(dbcat, inspect);
  s.ops = std::make_shared<CountingOps>(reads);
  s.server = dbrpc::Server::New(dbcat, s.ops);
  admin->Bind(s.server);
  s.ln = ServeLoopback(s.server);
  s.client = DialLoopback(*s.server, s.ln->Addr());
  return s;
}

}  // namespace bench
