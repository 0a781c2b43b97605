// One session that pipelines many slow reads on a real velmardb, sent
// without waiting for any reply: the server's thread count at rest and at its
// peak while they are answered, and how long the session took to be answered
// in full. PIPELINE_REQUESTS (default 5000) and PIPELINE_ROWS (default 40000,
// the scanned table's records with a 1 KiB pad) change the sizes;
// VELMAR_BENCH_PROGRAM selects the server binary.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "velmardb_home.h"

namespace {

using Clock = std::chrono::steady_clock;

int envInt(const char* name, int def) { return std::getenv(name) ? std::atoi(std::getenv(name)) : def; }

// The Threads line of /proc/<pid>/status; -1 when unreadable.
int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace

int main() {
  using namespace rovel::dbrpc;
  const int requests = envInt("PIPELINE_REQUESTS", 5000);
  const int rows = envInt("PIPELINE_ROWS", 40000);
  const char* other = std::getenv("VELMAR_BENCH_PROGRAM");
  const auto ctx = base::Context::Background();
  base::TempDir tmp;
  velmardb_home::Home home(other != nullptr && *other != '\0' ? other : VELMARDB_PATH, tmp.path());
  velmardb_home::Process p;
  std::string addr;
  auto writer = home.startAndConnect(p, &addr);
  if (!writer) return std::fprintf(stderr, "start: %s\n", writer.error().message().c_str()), 1;
  (void)CreateTable(*writer, ctx, "big");
  for (int from = 0; from < rows; from += 1000) {
    auto tx = BeginTable(*writer, ctx, "big");
    if (!tx) return std::fprintf(stderr, "begin: %s\n", tx.error().message().c_str()), 1;
    for (int i = from; i < std::min(rows, from + 1000); ++i) {
      const std::string text = "N = " + std::to_string(i) + "\nPad = \"" + std::string(1024, 'p') + "\"\n";
      if (auto st = tx->NewRovel(ctx, "big-" + std::to_string(i), text); !st)
        return std::fprintf(stderr, "insert: %s\n", st.error().message().c_str()), 1;
    }
    if (auto st = tx->Commit(ctx); !st) return std::fprintf(stderr, "commit: %s\n", st.error().message().c_str()), 1;
  }
  auto c = velmardb_home::Connect(addr);
  if (!c) return std::fprintf(stderr, "connect: %s\n", c.error().message().c_str()), 1;
  // Settle: the pool's idle workers of the load leave after 20 s; count what stays.
  std::this_thread::sleep_for(std::chrono::seconds(21));
  const int atRest = threadsOf(p.pid());

  std::atomic<bool> done{false};
  std::atomic<int> peak{atRest};
  std::thread sampler([&] {
    while (!done.load()) {
      const int n = threadsOf(p.pid());
      if (n > peak.load()) peak.store(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // A scan of the whole table that matches nothing: slow, and a short reply.
  auto frame = [](uint64_t id) {
    std::string f = req(id, op::Query);
    putStr(f, "big");
    putI32(f, 0);
    putStr(f, "N < 0");
    return f;
  };
  const auto t0 = Clock::now();
  std::vector<StreamCall> calls;
  calls.reserve(static_cast<size_t>(requests));
  int failures = 0;
  std::string firstFailure;
  for (int i = 0; i < requests; ++i) {
    auto call = (*c)->callStream(ctx, frame);
    if (!call) {
      ++failures;
      if (firstFailure.empty()) firstFailure = call.error().message();
      continue;
    }
    calls.push_back(std::move(*call));
  }
  const double sentMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  for (auto& call : calls) {
    std::string f;
    while (call.entry->take(ctx, f) == pending::Got::Frame) {
    }
    if (auto st = (*c)->streamEnd(call.entry); !st) {
      ++failures;
      if (firstFailure.empty()) firstFailure = st.error().message();
    }
  }
  const double allMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  done.store(true);
  sampler.join();
  std::printf("%d pipelined scans of %d records: server threads %d at rest, %d at peak; sent in %.0f ms, "
              "answered in %.0f ms; failures %d%s%s\n",
              requests, rows, atRest, peak.load(), sentMs, allMs, failures, firstFailure.empty() ? "" : ": ",
              firstFailure.c_str());
  velmardb_home::Terminate(p);
  return 0;
}
