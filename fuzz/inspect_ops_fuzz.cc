// Feeds a peer's inspection requests to the server's inspection operations
// over an in-memory catalogue holding one small table, and a server's report
// texts to the client's decoders: the first byte picks the operation (or the
// decoder) and whether the caller may see private attributes, the rest is the
// payload. Anything may be refused; nothing may crash, and every reply is well
// formed.
#include <cstdint>
#include <string>
#include <string_view>

#include "rovel/dbrpc/server/diag.h"
#include "rovel/dbrpc/server/inspect_ops.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/parser/parser.h"

namespace {

using namespace rovel::dbrpc;

constexpr uint8_t kOps[] = {16, 17, 23, 24, 68, 0, 1};

MapCatalog& catalog() {
  // Never destroyed: the tables outlive the thread-local state torn down at exit.
  static MapCatalog& cat = *[] {
    auto* c = new MapCatalog;
    auto d = rovel::db::DB::OpenConfig(rovel::db::TableConfig{});
    if (!d) __builtin_trap();
    auto rec = rovel::parser::ParseRovel("[ Owner = \"alice\"; Requirements = TARGET.Memory > 1 ]");
    if (!rec || !(*d)->Put("k", *rec)) __builtin_trap();
    c->Add("ads", *d);
    return c;
  }();
  return cat;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static InspectOps& ops = *new InspectOps(std::shared_ptr<Catalog>(&catalog(), [](Catalog*) {}), nullptr);
  if (size == 0) return 0;
  const uint8_t code = kOps[(data[0] & 0x7f) % sizeof kOps];
  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  if (code == 0) {
    if (auto d = decodeDiagnostics(payload)) (void)ToJSON(*d);
    return 0;
  }
  if (code == 1) {
    (void)decodeJoinExplain(payload);
    return 0;
  }
  Request r;
  r.id = 7;
  r.code = code;
  r.payload = reader(payload);
  r.includePrivate = (data[0] & 0x80) != 0;
  const std::string rep = ops.handle(r);
  auto head = respHeader(rep);
  if (!head || head->id != 7) __builtin_trap();
  return 0;
}
