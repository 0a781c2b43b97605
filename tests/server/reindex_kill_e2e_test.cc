// The velmardb program killed with SIGKILL while it reindexes an archive
// table: the archive is made with small segments so that a few thousand
// records seal many of them, records are appended (each acknowledged), then
// "index.reindex" is asked for and the server is killed at a random moment
// while it writes sidecars and evicts keys. After each restart every
// acknowledged record is there exactly once and nothing else is; a reindex
// then runs to its end and the indexes answer as the records say. Every process started is killed when a
// check fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/server/diag.h"
#include "rovel/dbrpc/server/explain_client.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();
constexpr int kRounds = 5;
constexpr int kPerRound = 2000;

int cpusOf(int i) { return (i * 37) % 100; }

// Sends one request with two strings; OK or the failure.
base::Status call(const std::shared_ptr<dbrpc::Client>& c, dbrpc::op code, const std::string& a,
                  const std::string& b) {
  auto got = c->callCtx(kCtx, [&](uint64_t id) {
    std::string f = dbrpc::req(id, code);
    dbrpc::putStr(f, a);
    dbrpc::putStr(f, b);
    return f;
  });
  if (!got) return std::unexpected(got.error());
  if (got->status != dbrpc::kStatusOK) return std::unexpected(base::Error::New("status " + std::to_string(got->status)));
  return {};
}

// How often each K value shows among the records constraint selects.
base::Result<std::map<std::string, int>> keysOf(const std::shared_ptr<dbrpc::Client>& c, const std::string& constraint) {
  std::map<std::string, int> seen;
  auto st = dbrpc::QueryRawProjectStream(c, kCtx, "history", constraint, 0, [&](std::string_view rec) {
    const std::string_view tag = "K = \"";
    const auto at = rec.find(tag);
    if (at == std::string_view::npos) {
      seen["<record without K>"]++;
      return true;
    }
    const auto from = at + tag.size();
    seen[std::string(rec.substr(from, rec.find('"', from) - from))]++;
    return true;
  }, {"K"});
  if (!st) return std::unexpected(st.error());
  return seen;
}

class ReindexKill : public velmardb_home::AdminServerTest {};

TEST_F(ReindexKill, AcknowledgedRecordsStayOnceAndIndexesAnswer) {
  configureAdmin();
  Process p;
  auto c = start(p);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(call(c, dbrpc::op::ArchiveCreate, "history",
                   R"({"SegmentSize": 16384, "CategoricalAttrs": ["Owner"], "ValueAttrs": ["Cpus"]})"));
  std::mt19937_64 rng(20261228);
  int acked = 0, killedMidway = 0;
  // How long the last reindex that ran to its end took: the next kill lands
  // at a random moment within that span.
  std::chrono::microseconds lastReindex{2000};
  const std::string pad(80, 'p');
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = acked; i < acked + kPerRound; i++) {
      ASSERT_TRUE(call(c, dbrpc::op::ArchiveAppend, "history",
                       "K = \"r" + std::to_string(i) + "\"\nOwner = \"user" + std::to_string(i % 7) +
                           "\"\nCpus = " + std::to_string(cpusOf(i)) + "\nPad = \"" + pad + "\"\n"));
    }
    acked += kPerRound;
    // Reindex on its own connection; the kill lands at a moment it does not know.
    std::atomic<bool> replied{false};
    auto rc = connect();
    ASSERT_NE(rc, nullptr);
    std::thread reindex([&] {
      if (dbrpc::AdminTable(rc, kCtx, "history", "index.reindex", {})) replied = true;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % std::max<std::int64_t>(1, lastReindex.count())));
    p.kill();
    reindex.join();
    if (!replied) killedMidway++;

    rc.reset();
    c = start(p);
    ASSERT_NE(c, nullptr);
    auto all = keysOf(c, "true");
    ASSERT_TRUE(all.has_value()) << all.error().message();
    int faults = 0;
    for (int i = 0; i < acked; i++) {
      const auto it = all->find("r" + std::to_string(i));
      const int n = it == all->end() ? 0 : it->second;
      if (n != 1 && faults++ < 10) ADD_FAILURE() << "r" << i << " read " << n << " times";
    }
    EXPECT_EQ(all->size(), static_cast<std::size_t>(acked));
    ASSERT_EQ(faults, 0) << home_->log();

    // The indexes answer: a reindex run to its end leaves every segment
    // indexed, and an indexed read returns what the records say.
    const auto began = std::chrono::steady_clock::now();
    auto done = dbrpc::AdminTable(c, kCtx, "history", "index.reindex", {});
    ASSERT_TRUE(done.has_value()) << done.error().message();
    lastReindex = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    dbrpc::QueryExplain ex;
    velmardb_home::WaitFor(
        [&] {
          auto got = dbrpc::ExplainTable(c, kCtx, "history", "Cpus > 90");
          if (!got) return false;
          ex = *got;
          return ex.Plan == "indexed" && ex.UnindexedSegments == 0;
        },
        60s, 50ms);
    EXPECT_EQ(ex.Plan, "indexed") << ex.Reason;
    EXPECT_EQ(ex.UnindexedSegments, 0) << ex.Reason;
    std::set<std::string> want;
    for (int i = 0; i < acked; i++)
      if (cpusOf(i) > 90) want.insert("r" + std::to_string(i));
    auto hot = keysOf(c, "Cpus > 90");
    ASSERT_TRUE(hot.has_value()) << hot.error().message();
    std::set<std::string> got;
    for (const auto& [k, n] : *hot) {
      EXPECT_EQ(n, 1) << k;
      got.insert(k);
    }
    EXPECT_EQ(got, want);
    auto owner = keysOf(c, "Owner == \"user3\"");
    ASSERT_TRUE(owner.has_value());
    int wantOwner = 0;
    for (int i = 0; i < acked; i++) wantOwner += i % 7 == 3 ? 1 : 0;
    EXPECT_EQ(owner->size(), static_cast<std::size_t>(wantOwner));
  }
  std::printf("%d rounds of %d records; %d kills landed before the reindex replied (the last took %lld us)\n",
              kRounds, kPerRound, killedMidway, static_cast<long long>(lastReindex.count()));
  EXPECT_EQ(terminate(p), 0);
}

}  // namespace
