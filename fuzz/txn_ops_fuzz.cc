// Feeds a peer's transaction and record-write requests to the server's
// operations over an in-memory table: the first byte picks the operation and
// whether the payload names the open transaction, the rest is the payload.
// Anything may be refused; nothing may crash, and every reply is well formed.
#include <cstdint>
#include <string>
#include <string_view>

#include "rovel/db/db.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/server/txn_ops.h"

namespace {

using namespace rovel::dbrpc;

struct State {
  std::shared_ptr<MapCatalog> cat = std::make_shared<MapCatalog>();
  std::shared_ptr<TxnOps> ops;
  uint64_t txn = 0;
  State() {
    auto d = rovel::db::DB::OpenConfig(rovel::db::TableConfig{});
    if (!d) __builtin_trap();
    cat->Add("ads", *d);
    ops = std::make_shared<TxnOps>(cat);
  }
  std::string run(uint8_t code, std::string payload) {
    Request r;
    r.id = 7;
    r.code = code;
    r.conn = 1;
    r.payload = reader(payload);
    return ops->handle(r);
  }
};

constexpr uint8_t kOps[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 34, 36, 44, 96, 97};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the tables outlive the thread-local state torn down at exit.
  static State& s = *new State;
  if (size == 0) return 0;
  if (s.ops->OpenTxns() == 0) {
    std::string p;
    putStr(p, "ads");
    std::string rep = s.run(1, p);
    reader b(std::string_view(rep).substr(kRespHeadLen));
    s.txn = b.u64();
  }
  const uint8_t code = kOps[(data[0] & 0x7f) % sizeof kOps];
  std::string payload;
  if (data[0] & 0x80) putU64(payload, s.txn);
  payload.append(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string rep = s.run(code, payload);
  auto head = respHeader(rep);
  if (!head || head->id != 7) __builtin_trap();
  if (code == 44 && head->status == kStatusOK) {
    reader b(std::string_view(rep).substr(kRespHeadLen));
    std::vector<AdReject> rejects;
    if (!parseAdBatchReply(b, 0, rejects)) __builtin_trap();
  }
  return 0;
}
