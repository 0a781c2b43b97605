// The protocol server over a catalogue with every operation the velmardb
// program serves, composed in its one order: the catalogue's tables, then
// transactions, administration, inspection, analytics and reads. The program,
// the benchmark server and the benchmarks all serve this chain.
#pragma once

#include <functional>
#include <memory>

namespace rovel::db {
class Catalog;
}

namespace rovel::dbrpc {

class Operations;
class ReadOps;
class Server;
class TxnOps;

struct ComposedServer {
  std::shared_ptr<Server> server;
  std::shared_ptr<TxnOps> txn;  // the transactions' operations (for their reaper)
  std::shared_ptr<ReadOps> reads;  // the reads (their key proofs kept across a clean stop)
};

// wrapReads, when given, stands between the server and the reads.
using WrapReads = std::function<std::shared_ptr<Operations>(std::shared_ptr<Operations>)>;
[[nodiscard]] ComposedServer ComposeServer(std::shared_ptr<db::Catalog> cat, const WrapReads& wrapReads = {});

}  // namespace rovel::dbrpc
