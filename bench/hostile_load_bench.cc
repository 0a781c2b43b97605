// The normal client's point reads on a real velmardb, unloaded and then
// under the hostile load of tests/server/hostile_load.h (cross joins, GROUP
// BYs and a MATCH by READ users, unread Flight streams, a stalled upload,
// trickling HTTP clients, thousands of idle sessions): the p50 and p99 of each and
// the server's peak memory, printed. HOSTILE_BIG_ROWS and HOSTILE_SECONDS
// change the joined tables' size (default 20000) and the load's length (30).
// As on separate machines: HOSTILE_SERVER_CPUS, HOSTILE_CLIENT_CPUS and
// HOSTILE_NORMAL_CPUS (CPU lists such as "11-12") hold the server, the bench
// with its hostile clients, and the normal client to CPUs of their own;
// unset, each runs where the scheduler puts it. HOSTILE_SERVER_SETTINGS adds
// lines to the server's settings; VELMAR_BENCH_PROGRAM selects the server
// binary.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/temp_dir.h"
#include "hostile_load.h"

namespace {
std::string env(const char* name) { return std::getenv(name) ? std::getenv(name) : ""; }
}  // namespace

int main() {
  hostile::Sizes sizes;
  sizes.ServerCpus = env("HOSTILE_SERVER_CPUS");
  sizes.NormalCpus = env("HOSTILE_NORMAL_CPUS");
  // More server settings, one "KEY = value" line each.
  sizes.ExtraSettings = env("HOSTILE_SERVER_SETTINGS");
  if (!sizes.ExtraSettings.empty()) sizes.ExtraSettings += "\n";
  cpu_set_t check;
  for (const std::string& list : {sizes.ServerCpus, sizes.NormalCpus})
    if (!list.empty() && !hostile::ParseCpus(list, &check))
      return std::fprintf(stderr, "not a CPU list: %s\n", list.c_str()), 2;
  // First, so that every thread the bench starts, and the server it spawns
  // until it is pinned on its own, inherits it.
  if (const std::string clients = env("HOSTILE_CLIENT_CPUS"); !clients.empty()) {
    if (std::string e = hostile::PinProcess(0, clients); !e.empty()) return std::fprintf(stderr, "%s\n", e.c_str()), 2;
  }
  std::printf("cpus: server %s, hostile clients %s, normal client %s\n",
              sizes.ServerCpus.empty() ? "any" : sizes.ServerCpus.c_str(),
              env("HOSTILE_CLIENT_CPUS").empty() ? "any" : env("HOSTILE_CLIENT_CPUS").c_str(),
              sizes.NormalCpus.empty() ? "any" : sizes.NormalCpus.c_str());
  sizes.BigRows = std::getenv("HOSTILE_BIG_ROWS") ? std::atoi(std::getenv("HOSTILE_BIG_ROWS")) : 20000;
  sizes.Loaded = std::chrono::seconds(std::getenv("HOSTILE_SECONDS") ? std::atoi(std::getenv("HOSTILE_SECONDS")) : 30);
  const rlim_t files = hostile::RaiseFileLimit();
  if (files < static_cast<rlim_t>(sizes.IdleSessions) * 2 + 2048)
    sizes.IdleSessions = files > 2048 ? static_cast<int>((files - 2048) / 2) : 0;
  base::TempDir tmp;
  const std::string program = env("VELMAR_BENCH_PROGRAM");
  velmardb_home::Home home(program.empty() ? VELMARDB_PATH : program, tmp.path());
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
