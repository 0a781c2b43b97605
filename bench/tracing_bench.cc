// What request tracing costs a point read through the real velmardb: one
// client reads keys one after another over the protocol, each request
// carrying a sampled trace context of a trusted peer (so the server records
// a span and its batch processor exports it to a stand-in OTLP collector on
// loopback) or carrying none. Both sides use one connection, one session and
// one transaction; only the trace context differs. Every repetition reads in
// short stretches that alternate between the sides in a new random order, so
// that a shift in the machine's load falls on both alike. The report gives
// the median over the repetitions of each side's per-request latency (p50,
// p99) and reads/s, and the traced side's cost.
//
//   tracing_bench [--reads=N] [--reps=N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_run_dir.h"
#include "interleaved_main.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "run_stats.h"
#include "server/tracing/collector_test_standin.h"
#include "velmardb_home.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace dbrpc = rovel::dbrpc;
const base::ContextPtr kCtx = base::Context::Background();
constexpr size_t kKeys = 10000;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "tracing_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string Key(size_t i) { return "submit01.example.org#" + std::to_string(i); }

struct Side {
  std::vector<double> p50us, p99us, rate;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The client of both sides: its trace source gives a new sampled trace
// context to each request while traced is set, and none otherwise.
struct Reader {
  bool traced = false;
  std::mt19937_64 ids{1};
  std::mt19937_64 keys{2};
  std::shared_ptr<dbrpc::Client> client;
  std::optional<dbrpc::Tx> tx;

  explicit Reader(const std::string& addr) {
    std::vector<dbrpc::Client::Option> opts;
    opts.push_back(dbrpc::Client::WithTraceSource([this](const base::ContextPtr&) -> std::optional<dbrpc::TraceContext> {
      if (!traced) return std::nullopt;
      dbrpc::TraceContext tc;
      // Three draws fill both ids; the low bits make neither all zero.
      const uint64_t w[3] = {ids() | 1, ids(), ids() | 1};
      std::memcpy(tc.TraceID.data(), w, 16);
      std::memcpy(tc.SpanID.data(), w + 2, 8);
      tc.Flags = 1;
      return tc;
    }));
    auto c = velmardb_home::Connect(addr, "", {"FS"}, nullptr, std::move(opts));
    if (!c) Fail("connect: " + c.error().message());
    client = *c;
    auto t = dbrpc::BeginTable(client, kCtx, "jobs");
    if (!t) Fail("begin: " + t.error().message());
    tx.emplace(std::move(*t));
  }
  ~Reader() {
    (void)tx->Abort(kCtx);
    (void)client->Close();
  }

  // n point reads on one side, each one's latency in microseconds appended
  // to us; returns the seconds they took.
  double Read(bool withTrace, size_t n, std::vector<double>& us) {
    traced = withTrace;
    const auto start = Clock::now();
    for (size_t i = 0; i < n; i++) {
      const auto t0 = Clock::now();
      auto r = tx->LookupRovel(kCtx, Key(keys() % kKeys));
      if (!r || !r->Found) Fail("a read failed");
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

}  // namespace

int main(int argc, char** argv) {
  size_t reads = 20000, reps = 5;
  auto args = bench::TakeCountFlag(argc, argv, "--reads=", &reads, 100);
  args = bench::TakeCountFlag(static_cast<int>(args.size()), args.data(), "--reps=", &reps, 1);

  bench::RunDir dir("tracing-bench");
  tracing::testing::standInCollector collector;
  velmardb_home::Home home(VELMARDB_PATH, dir.path);
  const std::string me = velmardb_home::LocalUser() + "@example.org";
  home.configure(velmardb_home::LocalUserAccess() + "VELMARDB_OTEL_ENDPOINT = " + collector.url("") + "\n" +
                 "VELMARDB_OTEL_TRUSTED_PEERS = " + me + "\n");
  velmardb_home::Process server = home.start();
  const std::string addr = home.waitAddress(server);
  if (addr.empty()) Fail("velmardb did not start:\n" + home.log());
  {
    auto c = velmardb_home::Connect(addr, "", {"FS"});
    if (!c) Fail("connect: " + c.error().message());
    if (!dbrpc::CreateTable(*c, kCtx, "jobs")) Fail("create jobs");
    for (size_t from = 0; from < kKeys; from += 1000) {
      auto tx = dbrpc::BeginTable(*c, kCtx, "jobs");
      if (!tx) Fail("begin");
      std::vector<dbrpc::AdKV> ads;
      for (size_t i = from; i < from + 1000; i++)
        ads.push_back({Key(i), "Owner = \"user" + std::to_string(i % 50) + "\"\nClusterId = " + std::to_string(i) +
                                   "\nJobStatus = 2\nCmd = \"/home/user/run.sh\"\nRequestCpus = 4"});
      auto [rejects, err] = tx->NewRovelBatchPipelined(kCtx, ads, 500);
      if (err || !rejects.empty() || !tx->Commit(kCtx)) Fail("load");
    }
    (void)(*c)->Close();
  }

  // Reads per stretch of one side.
  constexpr size_t kStretch = 500;
  std::mt19937 order(7);
  std::map<bool, Side> sides;
  {
    Reader reader(addr);
    std::vector<double> warm;
    (void)reader.Read(false, reads / 4, warm);  // warms caches
    (void)reader.Read(true, reads / 4, warm);
    for (size_t rep = 0; rep < reps; rep++) {
      std::map<bool, std::vector<double>> us;
      std::map<bool, double> secs;
      for (size_t done = 0; done < reads; done += kStretch) {
        std::vector<bool> o = {false, true};
        std::shuffle(o.begin(), o.end(), order);
        for (bool traced : o) secs[traced] += reader.Read(traced, std::min(kStretch, reads - done), us[traced]);
      }
      for (bool traced : {false, true}) {
        Side& s = sides[traced];
        s.p50us.push_back(Percentile(us[traced], 0.5));
        s.p99us.push_back(Percentile(us[traced], 0.99));
        s.rate.push_back(static_cast<double>(reads) / secs[traced]);
        std::fprintf(stderr, "  %s rep %zu: p50 %.1f us, %.0f reads/s\n", traced ? "traced" : "untraced", rep + 1,
                     s.p50us.back(), s.rate.back());
      }
    }
  }
  if (velmardb_home::Terminate(server) != 0) Fail("velmardb did not stop cleanly");
  size_t exported = 0;
  for (const auto& r : collector.requests()) exported += r.body.size();

  std::printf("point reads by key through the real server, one client, %zu reads per run, medians of %zu runs\n",
              reads, reps);
  std::printf("%-10s %10s %10s %12s\n", "side", "p50 us", "p99 us", "reads/s");
  for (const auto& [traced, s] : sides)
    std::printf("%-10s %10.1f %10.1f %12.0f\n", traced ? "traced" : "untraced", bench::median(s.p50us),
                bench::median(s.p99us), bench::median(s.rate));
  const double cost = bench::median(sides[true].p50us) / bench::median(sides[false].p50us) - 1;
  std::printf("tracing costs %.1f%% per request at the median (goal: at most 5%%); %zu export requests, %zu bytes\n",
              cost * 100, collector.requests().size(), exported);
  return 0;
}
