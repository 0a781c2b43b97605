/*
 * Builds the server's chain of operations from the inside out, handing each layer the one built
 * just before it, so the construction order is the chain's order. wrapReads, if set, wraps the
 * outermost layer.
 */
#include "rovel/dbrpc/analytics/composed.h"

#include "rovel/dbrpc/analytics/agg_ops.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/server/admin_ops.h"
#include "rovel/dbrpc/server/db_catalog.h"
#include "rovel/dbrpc/server/inspect_ops.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/server/txn_ops.h"

namespace rovel::dbrpc {

ComposedServer ComposeServer(std::shared_ptr<db::Catalog> cat, const WrapReads& wrapReads) {
  auto dbcat = std::make_shared<DBCatalog>(std::move(cat));
  auto txn = std::make_shared<TxnOps>(dbcat);
  auto admin = std::make_shared<AdminOps>(dbcat, txn);
  auto inspect = std::make_shared<InspectOps>(dbcat, admin);
  auto analytics = std::make_shared<AnalyticsOps>(dbcat, inspect);
  auto readOps = std::make_shared<ReadOps>(dbcat, analytics);
  std::shared_ptr<Operations> reads = readOps;
  if (wrapReads) reads = wrapReads(std::move(reads));
  auto server = Server::New(dbcat, std::move(reads));
  // The server needs the finished chain, which already holds admin, so admin can only be given the
  // server afterwards.
  admin->Bind(server);
  return {std::move(server), std::move(txn), std::move(readOps)};
}

}  // namespace rovel::dbrpc
