// Sources that lie, in front of a real database server: every connection of
// a lying source goes through a transport that, on the replies to its
// watches, stalls (drops them), repeats one forever, gives them a status no
// watch sends, or flips bytes in them. Each lying source is followed by a
// puller (pull replication's table sink) and by a hub (the federation's
// mutable-table sink) beside an honest source on the same kind of runner.
// Each lie is logged, the lying session is cut and dialled again, no row is
// written that a client could not write, and the honest source keeps
// flowing: rows written to it during the lie all arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/format.h"
#include "rovel/db/db.h"
#include "rovel/db/replicate/replicate.h"
#include "rovel/dbrpc/testing/read_test_util.h"
#include "rovel/dbrpc/testing/test_conn.h"
#include "server/federate/hub_key.h"
#include "server/federate/metrics.h"
#include "server/federate/table_sink.h"
#include "server/tolvansync/peer_record.h"
#include "server/tolvansync/runner.h"
#include "server/tolvansync/test_log.h"
#include "tolvan/stream/net.h"

namespace {

using namespace std::chrono_literals;
namespace dbrpc = rovel::dbrpc;

enum class lie { none, stall, repeat, unknownStatus, flipBytes };

// The client's side of a connection to the real server, lying about the
// replies to watch requests.
class lyingConn final : public dbrpc::MsgConn {
 public:
  lyingConn(std::unique_ptr<dbrpc::MsgConn> real, lie how, unsigned seed)
      : real_(std::move(real)), how_(how), rng_(seed) {}

  base::Status Close() override {
    closed_ = true;
    return real_->Close();
  }
  base::Status WriteMsg(std::string_view frame) override {
    note(frame);
    return real_->WriteMsg(frame);
  }
  base::Status WriteMsgs(std::span<const std::string> frames) override {
    for (const auto& f : frames) note(f);
    return real_->WriteMsgs(frames);
  }
  base::Result<std::string> ReadMsg() override {
    for (;;) {
      if (how_ == lie::repeat && repeat_) {
        if (closed_) return std::unexpected(base::Error::New("closed"));
        return *repeat_;
      }
      auto m = real_->ReadMsg();
      if (!m || m->size() < dbrpc::kRespHeadLen || !isWatch(dbrpc::testing::idOf(*m))) return m;
      auto head = dbrpc::respHeader(*m);
      if (!head || head->status != dbrpc::kStatusItem) return m;
      switch (how_) {
        case lie::none:
          return m;
        case lie::stall:
          continue;  // the watch never hears back
        case lie::repeat:
          repeat_ = *m;
          return m;
        case lie::unknownStatus:
          (*m)[8] = 77;  // status 77, little-endian
          return m;
        case lie::flipBytes: {
          // One byte of the item's body flipped, mostly inside its record.
          const std::size_t body = dbrpc::kRespHeadLen;
          if (m->size() > body + 1) {
            std::uniform_int_distribution<std::size_t> at(body + 1, m->size() - 1);
            std::uniform_int_distribution<int> bit(0, 7);
            (*m)[at(rng_)] ^= static_cast<char>(1 << bit(rng_));
          }
          return m;
        }
      }
      return m;
    }
  }

 private:
  void note(std::string_view f) {
    if (f.size() < dbrpc::kReqHeadLen) return;
    const auto code = static_cast<dbrpc::op>(static_cast<std::uint8_t>(f[8]) & 0x7f);
    if (code == dbrpc::op::WatchWire || code == dbrpc::op::Watch) {
      std::lock_guard g(mu_);
      watches_.insert(dbrpc::testing::idOf(f));
    }
  }
  bool isWatch(std::uint64_t id) {
    std::lock_guard g(mu_);
    return watches_.contains(id);
  }

  std::unique_ptr<dbrpc::MsgConn> real_;
  const lie how_;
  std::mt19937 rng_;
  std::mutex mu_;  // guards watches_
  std::set<std::uint64_t> watches_;
  std::optional<std::string> repeat_;
  std::atomic<bool> closed_{false};
};

// A real source server with a "jobs" table, reached through lying
// connections.
struct source {
  dbrpc::testing::ReadServer srv;
  lie how;
  std::atomic<int> dials{0};
  explicit source(lie h, int rows) : how(h) {
    srv.add("jobs");
    for (int i = 0; i < rows; i++) put(i);
    // The server's own bookkeeping beside the rows, as an idempotent commit
    // leaves it.
    srv.put(std::string("\0idem:tok1", 10), "[IdemAt = 1700000000]", "jobs");
  }
  void put(int i) {
    srv.put("k" + std::to_string(i),
            "[Owner = \"user" + std::to_string(i % 7) + "\"; ClusterId = " + std::to_string(i) +
                "; Cmd = \"/bin/job\"; Args = {\"a\", \"b\"}]",
            "jobs");
  }
  tolvansync::Dial dial() {
    return [this](const base::ContextPtr&) -> base::Result<tolvansync::DialSession> {
      auto p = tolvan::stream::SocketPair();
      if (!p) return std::unexpected(p.error());
      std::shared_ptr<dbrpc::MsgConn> sside = dbrpc::NewStreamConn(std::move(p->first));
      auto c = dbrpc::Client::NewClient(
          std::make_unique<lyingConn>(dbrpc::NewStreamConn(std::move(p->second)), how, 131u + dials++),
          {dbrpc::Client::WithPeerSessionAttrs(srv.server->SessionAttrs())});
      {
        std::lock_guard g(mu);
        // A replication peer is a daemon: its watches see system records.
        dbrpc::ServeOptions o;
        o.Privileged = true;
        srv.serving.emplace_back([s = srv.server, sside, o] { (void)s->ServeConnOpts(sside, o); });
      }
      return tolvansync::DialSession{c, [c] { (void)c->Close(); }};
    };
  }
  std::mutex mu;  // guards srv.serving
};

// One follower of one source: the runner on its own thread.
struct follower {
  std::shared_ptr<rovel::db::DB> target;
  std::string name;
  bool hub = false;
  std::unique_ptr<tolvansync::Runner> runner;
  std::thread task;
  void start(const base::ContextPtr& ctx) {
    task = std::thread([this, ctx] { (void)runner->Run(ctx); });
  }
  // Waits for the runner (its context must have ended).
  void stop() {
    if (task.joinable()) task.join();
  }
  ~follower() { stop(); }
  // The target's key of the source's key.
  std::string keyOf(std::string_view key) const { return hub ? federate::HubKey(name, key) : std::string(key); }
};

enum class kind { puller, hub };

std::unique_ptr<follower> follow(kind k, source& s, const std::string& name,
                                 const std::shared_ptr<velmarkit::logging::Logger>& log) {
  auto f = std::make_unique<follower>();
  f->name = name;
  f->hub = k == kind::hub;
  auto d = rovel::db::DB::OpenConfig(rovel::db::TableConfig{});
  EXPECT_TRUE(d.has_value());
  f->target = *d;
  std::shared_ptr<rovel::replicate::Sink> sink;
  auto store = std::make_shared<rovel::replicate::MemCursorStore>();
  if (k == kind::puller) {
    auto t = rovel::replicate::NewTableSink(f->target, name, store);
    EXPECT_TRUE(t.has_value());
    sink = std::move(*t);
  } else {
    auto t = federate::tableSink::newTableSink(f->target, "jobs", name, store,
                                               std::make_shared<federate::Metrics>(), nullptr, nullptr);
    EXPECT_TRUE(t.has_value());
    sink = std::shared_ptr<rovel::replicate::Sink>(std::move(*t));
  }
  tolvansync::Config rc;
  rc.Source = "jobs";
  rc.Src = name;
  rc.FlushInterval = 50ms;
  // Short, so that each lie is found soon; the honest source lives with it.
  rc.ProgressDeadline = 500ms;
  auto r = tolvansync::NewRunner(s.dial(), sink, log, rc);
  EXPECT_TRUE(r.has_value());
  f->runner = std::move(*r);
  return f;
}

bool waitFor(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// The keys the follower's target holds among k<from>..k<to-1>.
int holds(const follower& f, int from, int to) {
  int n = 0;
  for (int i = from; i < to; i++) n += f.target->LookupRovel(f.keyOf("k" + std::to_string(i))) ? 1 : 0;
  return n;
}

struct tc {
  lie how;
  const char* what;
  std::string logMsg;   // the runner's log message naming the lie
  std::string logText;  // a piece of that line
  bool reconnects;
};

TEST(LyingSource, EachLieIsLoggedCutAndLeavesNoRowAClientCouldNotWrite) {
  const std::vector<tc> cases = {
      {lie::stall, "stalls after the watch request", "tolvansync: session error; reconnecting",
       "nothing usable from the source within", true},
      {lie::repeat, "repeats one reply forever", "tolvansync: session error; reconnecting",
       "the source repeated one event", true},
      {lie::unknownStatus, "answers with a status no watch sends", "tolvansync: session error; reconnecting",
       "which a watch never sends", true},
      {lie::flipBytes, "flips bytes", "", "", false},
  };
  constexpr int kRows = 40;
  for (kind k : {kind::puller, kind::hub}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(k == kind::puller ? "puller: " : "hub: ") + c.what);
      tolvansync::testing::CapturedLog log;
      source liar(c.how, kRows), honest(lie::none, kRows);
      auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
      struct stopper {
        base::CancelFunc& cancel;
        ~stopper() { cancel(); }
      } stopAtEnd{cancel};
      auto bad = follow(k, liar, "liar", log.log());
      auto good = follow(k, honest, "honest", log.log());
      bad->start(ctx);
      good->start(ctx);

      ASSERT_TRUE(waitFor([&] { return holds(*good, 0, kRows) == kRows; })) << "the honest source";
      if (c.how == lie::flipBytes) {
        ASSERT_TRUE(waitFor([&] { return log.Count("tolvansync: refusing a row no client could write") > 0; }))
            << "flipped rows are refused and logged";
        EXPECT_GT(bad->runner->Status().RefusedRows, 0);
      } else {
        ASSERT_TRUE(waitFor([&] {
          return log.With(c.logMsg).find(c.logText) != std::string::npos && liar.dials.load() >= 3;
        })) << "the lie is logged and the source dialled again";
      }
      // The honest source keeps flowing while the liar lies.
      for (int i = kRows; i < kRows + 10; i++) honest.put(i);
      ASSERT_TRUE(waitFor([&] { return holds(*good, kRows, kRows + 10) == 10; }));
      cancel();
      bad->stop();
      good->stop();

      // Nothing a client could not write reached the lying source's target.
      for (const auto& key : bad->target->Keys()) {
        EXPECT_FALSE(tolvansync::isSystemKey(key));
        auto rec = bad->target->LookupRovel(key);
        if (!rec || !*rec) continue;
        auto why = tolvansync::clientRefusal(**rec);
        EXPECT_FALSE(why.has_value()) << base::Quote(key) << ": " << why.value_or("");
      }
      if (c.reconnects) {
        EXPECT_GE(liar.dials.load(), 3);
      }
      // The honest source's idempotency marker stays its own.
      for (const auto& key : good->target->Keys()) EXPECT_FALSE(tolvansync::isSystemKey(key)) << base::Quote(key);
      EXPECT_EQ(good->target->Len(), kRows + 10);
      EXPECT_GE(good->runner->Status().SystemRows, 1);
    }
  }
}

}  // namespace
