// Feeds a peer's administrative requests to the server's Admin operation over
// an in-memory table, and argument texts to the size and retention readers:
// the first byte picks which (and, for requests, the caller's level), the rest
// is the payload or the text. Anything may be refused; nothing may crash, and
// every reply is well formed.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rovel/db/db.h"
#include "rovel/dbrpc/server/admin_ops.h"
#include "rovel/dbrpc/server/txn_ops.h"

namespace {

using namespace rovel::dbrpc;

ArgList splitLines(std::string_view s) {
  ArgList out;
  while (out.size() < 8) {
    const size_t nl = s.find('\n');
    out.emplace_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the table outlives the thread-local state torn down at exit.
  static auto& cat = *new std::shared_ptr<MapCatalog>([] {
    auto c = std::make_shared<MapCatalog>();
    (void)c->CreateTableInMemory("t");
    return c;
  }());
  static AdminOps& ops = *new AdminOps(cat, nullptr);
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] & 3) {
    case 0: {
      auto v = parseByteSize(rest);
      if (v && *v < 0) __builtin_trap();
      return 0;
    }
    case 1: {
      auto r = parseRetentionArgs(splitLines(rest));
      if (r && (r->MaxSegments < 0 || r->MaxBytes < 0 || r->MaxAge.count() < 0)) __builtin_trap();
      if (r) (void)retentionSummary(*r);
      return 0;
    }
    default: break;
  }
  const std::string payload(rest);
  Request r;
  r.id = 9;
  r.code = static_cast<uint8_t>(op::Admin);
  r.payload = reader(payload);
  r.privileged = (data[0] & 0x80) != 0;
  r.administrator = (data[0] & 0x40) != 0;
  const std::string rep = ops.handle(r);
  auto head = respHeader(rep);
  if (!head || head->id != 9) __builtin_trap();
  return 0;
}
