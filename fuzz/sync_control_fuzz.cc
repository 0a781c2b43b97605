// Feeds arbitrary requests to the sync control command of a server that runs
// none of the writers it routes to: the input's first line is the action, the
// second the target and the rest the arguments. Nothing may crash, every
// answer is a note or an error, and a retention that parses holds only
// non-negative, finite limits.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/sync_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto line = [&in]() {
    std::size_t nl = in.find('\n');
    std::string out(in.substr(0, nl));
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    return out;
  };
  const std::string action = line();
  const std::string target = line();
  const std::string args(in);

  if (auto r = server::parseRetention(args)) {
    if (r->MaxSegments < 0 || r->MaxBytes < 0 || r->MaxAge.count() < 0) __builtin_trap();
    if (!r->MinAgeAttr.empty() || r->TargetBytes != 0) __builtin_trap();
  } else if (r.error().message().empty()) {
    __builtin_trap();
  }

  server::syncDeps deps;
  deps.owners = server::TableOwners::NewTableOwners();
  deps.owners.Set("jobqd-sync", {"jobs"});
  deps.owners.Set("replication", {"jobs", "pulled"});
  const server::syncController ctl(std::move(deps));
  auto got = ctl.act(action, target, args);
  if (!got && got.error().message().empty()) __builtin_trap();
  return 0;
}
