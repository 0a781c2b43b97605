// Feeds a peer's catalogue requests to the server's catalogue operations over
// an in-memory catalogue, and a server's attribute type report to the
// client's decoder: the first byte picks the operation (or the report) and
// whether the caller has DAEMON authorization, the rest is the payload.
// Anything may be refused; nothing may crash, and every reply is well formed.
#include <cstdint>
#include <string>
#include <string_view>

#include "rovel/dbrpc/client/catalog_ops.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/server/txn_ops.h"

namespace {

using namespace rovel::dbrpc;

constexpr uint8_t kOps[] = {19, 20, 21, 29, 30, 32, 33, 38, 39, 40, 41, 42, 46, 47, 48, 49, 50, 51, 95, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the tables outlive the thread-local state torn down at exit.
  static MapCatalog& cat = *new MapCatalog;
  if (size == 0) return 0;
  const uint8_t code = kOps[(data[0] & 0x7f) % sizeof kOps];
  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  if (code == 0) {
    if (auto rep = decodeAttrTypeReport(payload)) (void)filterPrivateProfiles(std::move(rep->Profiles), false);
    return 0;
  }
  Request r;
  r.id = 7;
  r.code = code;
  r.payload = reader(payload);
  r.privileged = (data[0] & 0x80) != 0;
  auto rep = handleCatalogOp(cat, r);
  if (!rep) __builtin_trap();
  auto head = respHeader(*rep);
  if (!head || head->id != 7) __builtin_trap();
  // Keep the catalogue small: tables made by one input do not pile up.
  if (cat.Tables().size() > 64)
    for (const auto& t : cat.Tables()) (void)cat.DropTable(t);
  return 0;
}
