// Persisted security sessions: Save and Load of 100,000 sessions in the
// encrypted SQLite store, and 1,000 clients resuming their sessions after a
// server restart (its cache restored from the store) beside 1,000 full
// handshakes, encryption on, over loopback TCP, in the same run. client_cpu_us is
// the client thread's CPU time per connection; the ratio is of the wall-time medians.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/temp_dir.h"
#include "interleaved_main.h"
#include "tolvan/message/message.h"
#include "tolvan/security/security.h"
#include "tolvan/security/session_cache.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"
#include "velmarkit/sessioncache/session_record.h"
#include "velmarkit/sessioncache/sqlite/store.h"

namespace {

using namespace std::chrono_literals;
namespace sc = velmarkit::sessioncache;
namespace sec = tolvan::security;

// Each benchmark fills its own temporary store or server and times only the loop over its state.
// Save and Load work on the made-up rows of records(), while the two handshake benchmarks drive a
// one-thread Server through connect(), one connection at a time. The resume benchmark joins both
// halves: it collects session IDs from real handshakes, carries the server's cache through a store
// opened with these same keys, swaps the result in, and reconnects with the IDs.
const std::vector<sc::sqlite::SigningKey> kKeys = {{"POOL", std::string(32, 'p')}};
constexpr int kSessions = 100000;
constexpr int kClients = 1000;

std::vector<sc::SessionRecord> records() {
  std::vector<sc::SessionRecord> v;
  v.reserve(kSessions);
  for (int i = 0; i < kSessions; i++) {
    sc::SessionRecord r;
    r.ID = "session-" + std::to_string(i);
    // Ports stay within 20000 to 49999 and repeat: i = 30000 gives 20000 again, as i = 0 did. The
    // ID alone tells the records apart, since KeyData also repeats every 256 records.
    r.Addr = "<127.0.0.1:" + std::to_string(20000 + i % 30000) + ">";
    r.KeyData = std::string(32, static_cast<char>(i));
    r.KeyProtocol = "AES";
    r.PolicyText = "[User = \"alice@example.org\"; Authenticated = true; ValidCommands = \"74000\"]";
    // A day ahead, so no record lapses while a run is under way.
    r.Expiration = std::chrono::system_clock::now() + 24h;
    r.LeaseSecs = 3600;
    r.PeerVersion = "1.0";
    v.push_back(std::move(r));
  }
  return v;
}

void BM_Save100k(benchmark::State& state) {
  auto recs = records();
  for (auto _ : state) {
    state.PauseTiming();
    // Declared before the store, so the store is destroyed first and its directory after it. Both
    // destructors run with the timer on, as the body ends after ResumeTiming.
    base::TempDir d;
    auto s = sc::sqlite::Open(d.Join("s.db"), kKeys);
    state.ResumeTiming();
    if (!s || !(*s)->Save(base::Context::Background(), recs)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_Save100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Load100k(benchmark::State& state) {
  base::TempDir d;
  {
    // The inner block ends the writing store's life before the loop opens the same file.
    auto s = sc::sqlite::Open(d.Join("s.db"), kKeys);
    if (!s || !(*s)->Save(base::Context::Background(), records())) state.SkipWithError("setup failed");
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto s = sc::sqlite::Open(d.Join("s.db"), kKeys);
    state.ResumeTiming();
    auto loaded = (*s)->Load(base::Context::Background());
    // The count check keeps a partial load from passing as a fast one.
    if (!loaded || loaded->size() != kSessions) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_Load100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// A server answering one handshake per connection, with a cache that can be
// swapped (a restart).
struct Server {
  std::unique_ptr<tolvan::stream::Listener> listener;
  // Atomic because the benchmark thread replaces the pointer while the server thread reads it. A
  // handshake holds its own shared_ptr, so the old cache outlives the swap for as long as it is in
  // use.
  std::atomic<std::shared_ptr<sec::SessionCache>> cache{std::make_shared<sec::SessionCache>()};
  std::thread thread;

  Server() {
    listener = std::move(*tolvan::stream::Listener::Listen("127.0.0.1:0"));
    // Started last, once the listener exists, because the loop uses it at once.
    thread = std::thread([this] {
      auto ctx = base::Context::Background();
      while (true) {
        auto conn = listener->Accept();
        if (!conn) return;
        tolvan::stream::Stream s(std::shared_ptr<tolvan::stream::NetConn>(std::move(*conn)));
        auto m = tolvan::message::Message::NewMessageFromStream(&s);
        // The command is read here, ahead of the handshake, which then goes on with the same
        // message.
        auto cmd = m.GetInt(ctx);
        if (!cmd) continue;
        sec::SecurityConfig cfg;
        cfg.AuthMethods = {"CLAIMTOBE"};
        cfg.Authentication = "REQUIRED";
        cfg.Encryption = "REQUIRED";
        // Loaded anew per connection, so a swapped cache takes effect from the next one accepted.
        cfg.Cache = cache.load();
        sec::Authenticator a(cfg, &s);
        (void)a.ServerHandshakeWithMessage(ctx, m, *cmd);
        (void)s.Close();
      }
    });
  }
  ~Server() {
    // Must precede the join: the thread leaves its loop only when Accept fails.
    listener->Close();
    thread.join();
  }
};

// Makes one connection and one client handshake, then closes. Callers pass an empty sid for a full
// handshake, or a SessionID from an earlier result to resume it.
base::Result<sec::SecurityNegotiation> connect(Server& srv, const std::shared_ptr<sec::SessionCache>& cache,
                                               const std::string& sid) {
  auto ctx = base::Context::Background();
  auto conn = tolvan::stream::Dial(ctx, srv.listener->Addr(), 5s);
  if (!conn) return std::unexpected(conn.error());
  tolvan::stream::Stream s(std::shared_ptr<tolvan::stream::NetConn>(std::move(*conn)));
  sec::SecurityConfig c;
  c.AuthMethods = {"CLAIMTOBE"};
  c.User = "alice";
  c.Command = 74000;
  c.Authentication = "REQUIRED";
  c.Encryption = "REQUIRED";
  c.Cache = cache;
  c.SessionID = sid;
  sec::Authenticator a(c, &s);
  auto r = a.ClientHandshake(ctx);
  (void)s.Close();
  return r;
}

void BM_FullHandshake(benchmark::State& state) {
  Server srv;
  auto cache = std::make_shared<sec::SessionCache>();
  for (auto _ : state) {
    for (int i = 0; i < kClients; i++) {
      auto r = connect(srv, cache, "");
      if (!r || !r->Encryption) state.SkipWithError("handshake failed");
    }
  }
  // Rate and invert together give CPU seconds per connection: 3 iterations of 1000 using 0.6 s
  // make 5000 per second, inverted to 0.0002 s, shown as 200u. UseRealTime would turn this into
  // wall time.
  state.counters["client_cpu_us"] =
      benchmark::Counter(static_cast<double>(kClients) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// An iteration is 1000 connections, so its milliseconds read directly as microseconds per
// connection.
BENCHMARK(BM_FullHandshake)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ResumeAfterRestart(benchmark::State& state) {
  Server srv;
  // Kept across the restart: only the server's cache is replaced, and the clients go on with this
  // one.
  auto clients = std::make_shared<sec::SessionCache>();
  std::vector<std::string> sids;
  for (int i = 0; i < kClients; i++) {
    auto r = connect(srv, clients, "");
    if (!r) {
      state.SkipWithError("setup handshake failed");
      return;
    }
    sids.push_back(r->SessionID);
  }
  // The restart: persist the server's sessions and restore them into a new cache.
  base::TempDir d;
  {
    auto store = sc::sqlite::Open(d.Join("s.db"), kKeys);
    if (!store || !(*store)->Save(base::Context::Background(), sc::Snapshot(*srv.cache.load()))) {
      state.SkipWithError("save failed");
      return;
    }
  }
  auto store = sc::sqlite::Open(d.Join("s.db"), kKeys);
  auto fresh = std::make_shared<sec::SessionCache>();
  if (!store || !sc::Restore(base::Context::Background(), **store, *fresh, nullptr)) {
    state.SkipWithError("restore failed");
    return;
  }
  // Swapped in only after a successful restore; the setup handshakes above all ran against the old
  // cache.
  srv.cache.store(fresh);
  for (auto _ : state) {
    for (const auto& sid : sids) {
      auto r = connect(srv, clients, sid);
      // Checking Resumed keeps a fallback to a full handshake from being timed as a resumption.
      if (!r || !r->Resumed || !r->Encryption) state.SkipWithError("resumption failed");
    }
  }
  state.counters["client_cpu_us"] =
      benchmark::Counter(static_cast<double>(kClients) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResumeAfterRestart)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return bench::RunInterleaved(argc, argv); }
