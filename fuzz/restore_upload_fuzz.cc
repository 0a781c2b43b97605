// Feeds a peer's upload frames (Restore, RestoreChunk, RestoreEnd) to one
// connection's restore upload over an in-memory table. The input is a run of
// records: a byte whose low two bits pick the operation and whose bit 2 picks
// one of two request ids, a length byte, then that many payload bytes.
// Anything may be refused; nothing may crash, every reply is well formed and
// carries the frame's id, and no spool file outlives its upload.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/db/db.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/snapshot_ops.h"
#include "rovel/dbrpc/server/txn_ops.h"

namespace {

using namespace rovel::dbrpc;

struct State {
  std::shared_ptr<MapCatalog> cat = std::make_shared<MapCatalog>();
  ServeOptions opts;
  State() {
    auto d = rovel::db::DB::OpenConfig(rovel::db::TableConfig{});
    if (!d) __builtin_trap();
    cat->Add("ads", *d);
    opts.Privileged = true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the tables outlive the thread-local state torn down at exit.
  static State& s = *new State;
  std::vector<std::string> replies;
  std::string spool;
  {
    restoreState up(*s.cat, s.opts, [&](std::string f) { replies.push_back(std::move(f)); });
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (in.size() >= 2) {
      const uint8_t pick = static_cast<uint8_t>(in[0]);
      const size_t n = std::min<size_t>(static_cast<uint8_t>(in[1]), in.size() - 2);
      std::string payload(in.substr(2, n));
      in.remove_prefix(2 + n);
      const uint64_t id = (pick & 4) ? 2 : 1;
      const uint8_t code = static_cast<uint8_t>(26 + (pick & 3) % 3);
      // A Restore names the table unless bit 3 asks for the raw payload.
      if (code == 26 && !(pick & 8)) {
        std::string named;
        putStr(named, "ads");
        payload = named;
      }
      const size_t before = replies.size();
      up.handleRestore(id, code, reader(payload));
      for (size_t i = before; i < replies.size(); ++i) {
        auto head = respHeader(replies[i]);
        if (!head || head->id != id) __builtin_trap();
      }
      if (code == 28 && replies.size() != before + 1) __builtin_trap();
    }
    spool = up.spoolPath();
  }
  if (!spool.empty() && ::access(spool.c_str(), F_OK) == 0) __builtin_trap();
  return 0;
}
