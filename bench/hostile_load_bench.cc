// The normal client's point reads on a real velmardb, unloaded and then
// under the hostile load of tests/server/hostile_load.h (cross joins, GROUP
// BYs and a MATCH by READ users, unread Flight streams, a stalled upload,
// trickling HTTP clients, thousands of idle sessions): the p50 and p99 of each and
// the server's peak memory, printed. HOSTILE_BIG_ROWS and HOSTILE_SECONDS
// change the joined tables' size (default 20000) and the load's length (30).
#include <cstdio>
#include <cstdlib>

#include "base/temp_dir.h"
#include "hostile_load.h"

int main() {
  hostile::Sizes sizes;
  sizes.BigRows = std::getenv("HOSTILE_BIG_ROWS") ? std::atoi(std::getenv("HOSTILE_BIG_ROWS")) : 20000;
  sizes.Loaded = std::chrono::seconds(std::getenv("HOSTILE_SECONDS") ? std::atoi(std::getenv("HOSTILE_SECONDS")) : 30);
  const rlim_t files = hostile::RaiseFileLimit();
  if (files < static_cast<rlim_t>(sizes.IdleSessions) * 2 + 2048)
    sizes.IdleSessions = files > 2048 ? static_cast<int>((files - 2048) / 2) : 0;
  base::TempDir tmp;
  velmardb_home::Home home(VELMARDB_PATH, tmp.path());
  velmardb_home::Process p;
  hostile::Load load(home, sizes);
  if (std::string e = load.start(p); !e.empty()) return std::fprintf(stderr, "start: %s\n", e.c_str()), 1;
  if (std::string e = load.load(); !e.empty()) return std::fprintf(stderr, "load: %s\n", e.c_str()), 1;
  load.pointReads(2000, load.out.unloadedMs);
  load.openIdleSessions();
  load.run();
  const hostile::Outcome& o = load.out;
  std::printf("point read p50/p99: %.3f/%.3f ms unloaded (%zu reads), %.3f/%.3f ms loaded (%zu reads), p99 x%.1f\n",
              hostile::Quantile(o.unloadedMs, 0.5), hostile::P99(o.unloadedMs), o.unloadedMs.size(),
              hostile::Quantile(o.loadedMs, 0.5), hostile::P99(o.loadedMs), o.loadedMs.size(),
              hostile::P99(o.unloadedMs) > 0 ? hostile::P99(o.loadedMs) / hostile::P99(o.unloadedMs) : 0.0);
  std::printf("server VmHWM %lld KiB, VmRSS %lld KiB; %d idle sessions; point failures %d; fresh clients %d, "
              "failed %d\n",
              static_cast<long long>(o.hwmKiB), static_cast<long long>(o.rssKiB), o.idleOpened, o.pointFailures,
              o.freshClients, o.freshFailures);
  for (const auto& [what, n] : o.answers) std::printf("  %dx %s\n", n, what.c_str());
  velmardb_home::Terminate(p);
  return 0;
}
