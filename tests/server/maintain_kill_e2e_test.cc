// The velmardb program killed with SIGKILL while "compact", "rewrite" and
// "codec.retrain" run on a table that writing clients keep updating and
// deleting: the table has small segments, so the passes rewrite many of
// them. After each restart every acknowledged write is there with its last
// value (or the one under way at the kill), no deleted key is back and no key
// is there twice; the action then runs to its end and the same holds. Every
// process started is killed when a check fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "base/typed_error.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();
constexpr int kDeleted = -1;
constexpr int kKeys = 300;

std::string keyOf(int i) { return "k" + std::to_string(i); }

// One writer per key range: what was acknowledged and what was under way.
struct keyState {
  int acked = kDeleted;
  std::optional<int> pending;
};

class MaintainKill : public velmardb_home::AdminServerTest {
 protected:
  // Writes one key (kDeleted: deletes it), retrying the conflicts a rewrite
  // of the same key causes; false when the server is gone.
  static bool write(const std::shared_ptr<dbrpc::Client>& c, int key, int value) {
    for (int attempt = 0; attempt < 100; attempt++) {
      auto tx = dbrpc::BeginTable(c, kCtx, "jobs");
      if (!tx) return false;
      const std::string k = keyOf(key);
      base::Status st = value == kDeleted
                            ? tx->DestroyRovel(kCtx, k)
                            : tx->NewRovel(kCtx, k, "K = \"" + k + "\"\nV = " + std::to_string(value) +
                                                        "\nPad = \"" + std::string(300, 'p') + "\"\n");
      if (!st) return false;
      auto done = tx->Commit(kCtx);
      if (done) return true;
      if (base::As<rovel::db::ConflictError>(done.error()) == nullptr) return false;
    }
    return false;
  }
  // Key -> value of every record, with how often each key was read.
  static base::Result<std::map<std::string, std::pair<int, int>>> read(const std::shared_ptr<dbrpc::Client>& c) {
    std::map<std::string, std::pair<int, int>> seen;
    auto st = dbrpc::QueryRawProjectStream(c, kCtx, "jobs", "true", 0, [&](std::string_view rec) {
      auto field = [&](std::string_view tag) -> std::string {
        const auto at = rec.find(tag);
        if (at == std::string_view::npos) return "";
        const auto from = at + tag.size();
        auto end = rec.find_first_of("\"\n;]", from);
        return std::string(rec.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
      };
      const std::string k = field("K = \"");
      const std::string v = field("V = ");
      auto& e = seen[k];
      e.first = v.empty() ? -2 : std::atoi(v.c_str());
      e.second++;
      return true;
    }, {"K", "V"});
    if (!st) return std::unexpected(st.error());
    return seen;
  }
};

TEST_F(MaintainKill, AcknowledgedWritesSurviveKillsDuringEveryPass) {
  configureAdmin("VELMARDB_SEGMENT_SIZE = 16384\n");
  Process p;
  auto c = start(p);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(dbrpc::CreateTable(c, kCtx, "jobs"));
  std::mutex mu;
  std::map<int, keyState> keys;  // guarded by mu
  int next = 0;
  // Three rounds of updates over every key make most bytes dead.
  for (int r = 0; r < 3; r++) {
    for (int i = 0; i < kKeys; i++) {
      const int v = next++;
      ASSERT_TRUE(write(c, i, v));
      keys[i].acked = v;
    }
  }
  std::mt19937_64 rng(20261229);
  const std::vector<std::string> actions = {"compact", "rewrite", "codec.retrain"};
  std::map<std::string, std::chrono::microseconds> took;
  for (const auto& a : actions) took[a] = 20ms;
  int killedMidway = 0;
  for (int round = 0; round < 12; round++) {
    const std::string action = actions[round % actions.size()];
    SCOPED_TRACE("round " + std::to_string(round) + ": " + action);
    // Writers, each on its own connection and keys, until the kill. The
    // connections are made before any thread starts, so that a kill that
    // lands early never meets a login still under way.
    std::atomic<bool> stop{false};
    std::vector<std::shared_ptr<dbrpc::Client>> writerConns;
    for (int w = 0; w < 2; w++) {
      writerConns.push_back(connect());
      ASSERT_NE(writerConns.back(), nullptr);
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; w++) {
      writers.emplace_back([&, w, wc = writerConns[w]] {
        std::mt19937_64 wr(round * 10 + w);
        while (!stop.load()) {
          const int key = w + 2 * static_cast<int>(wr() % (kKeys / 2));
          int v;
          {
            std::lock_guard l(mu);
            v = wr() % 5 == 0 ? kDeleted : next++;
            keys[key].pending = v;
          }
          if (!write(wc, key, v)) return;
          std::lock_guard l(mu);
          keys[key].acked = v;
          keys[key].pending.reset();
        }
      });
    }
    std::this_thread::sleep_for(20ms);
    std::atomic<bool> replied{false};
    auto ac = connect();
    ASSERT_NE(ac, nullptr);
    std::thread pass([&] {
      if (dbrpc::AdminTable(ac, kCtx, "jobs", action, {})) replied = true;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % std::max<std::int64_t>(1, took[action].count())));
    p.kill();
    stop = true;
    pass.join();
    for (auto& t : writers) t.join();
    if (!replied) killedMidway++;
    ac.reset();
    writerConns.clear();

    auto check = [&](const std::shared_ptr<dbrpc::Client>& rc) {
      auto got = read(rc);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      std::lock_guard l(mu);
      int faults = 0;
      for (auto& [i, st] : keys) {
        auto it = got->find(keyOf(i));
        const int have = it == got->end() ? kDeleted : it->second.first;
        const int times = it == got->end() ? 0 : it->second.second;
        const bool ok = (have == st.acked || (st.pending && have == *st.pending)) && times <= 1;
        if (!ok && faults++ < 10) {
          ADD_FAILURE() << keyOf(i) << " holds " << have << " (" << times << " times), acknowledged " << st.acked
                        << (st.pending ? ", under way " + std::to_string(*st.pending) : std::string());
        }
        // What was under way at the kill is settled by what the restart shows.
        if (st.pending) {
          st.acked = have;
          st.pending.reset();
        }
      }
      ASSERT_EQ(faults, 0) << home_->log();
    };
    c = start(p);
    ASSERT_NE(c, nullptr);
    check(c);
    // The pass runs to its end on the restarted server.
    const auto began = std::chrono::steady_clock::now();
    auto done = dbrpc::AdminTable(c, kCtx, "jobs", action, {});
    ASSERT_TRUE(done.has_value()) << done.error().message();
    took[action] = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    check(c);
  }
  std::printf("12 rounds; %d kills landed before the pass replied\n", killedMidway);
  EXPECT_EQ(terminate(p), 0);
}

}  // namespace
