// ORDER BY under LIMIT through the server's top-k and the bounded read, against
// the full read sorted here, over tables stored as a server stores them:
// segments sealed small, the first order attribute indexed, deletes and
// overwrites after sealing, and the same table converted to columns. The
// server also answers aggregates here, so the descending statements over the
// whole table take the counted path, and the count a session remembers is
// seen to follow the table's writes.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/temp_dir.h"
#include "repl/exec/topk.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_server.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/analytics/agg_ops.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/server/inspect_ops.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/dbrpc/transport.h"
#include "rovel/parser/parser.h"
#include "tolvan/stream/net.h"

namespace repl {
namespace {

namespace dbrpc = rovel::dbrpc;
using testing::run;

// One table on disk behind a protocol server that reads, inspects and
// aggregates; every request is recorded.
struct storedServer {
  base::TempDir dir;
  std::shared_ptr<rovel::db::DB> db;
  std::shared_ptr<dbrpc::MapCatalog> cat = std::make_shared<dbrpc::MapCatalog>();
  std::shared_ptr<testing::ScriptedOps> ops;
  std::shared_ptr<dbrpc::Server> server;
  std::vector<std::shared_ptr<dbrpc::Client>> clients;
  std::vector<std::thread> serving;

  storedServer() {
    rovel::db::TableConfig cfg;
    cfg.Dir = dir.path();
    cfg.SegmentSize = 4096;
    auto opened = rovel::db::DB::OpenConfig(cfg);
    EXPECT_TRUE(opened) << opened.error().message();
    if (opened) db = *opened;
    cat->Add("ads", db);
    auto txn = std::make_shared<dbrpc::TxnOps>(cat);
    auto inspect = std::make_shared<dbrpc::InspectOps>(cat, txn);
    auto reads = std::make_shared<dbrpc::ReadOps>(cat, inspect);
    ops = std::make_shared<testing::ScriptedOps>(std::make_shared<dbrpc::AnalyticsOps>(cat, reads));
    server = dbrpc::Server::New(cat, ops);
    server->CloseGrace = std::chrono::milliseconds(400);
  }
  ~storedServer() {
    for (auto& c : clients) (void)c->Close();
    server->Close();
    for (auto& t : serving) t.join();
  }
  std::shared_ptr<dbrpc::Client> connect() {
    auto p = tolvan::stream::SocketPair();
    if (!p) return nullptr;
    std::shared_ptr<dbrpc::MsgConn> side = dbrpc::NewStreamConn(std::move(p->first));
    auto c = dbrpc::Client::NewClient(dbrpc::NewStreamConn(std::move(p->second)),
                                      {dbrpc::Client::WithPeerSessionAttrs(server->SessionAttrs())});
    serving.emplace_back([s = server, side] { (void)s->ServeConnOpts(side, dbrpc::ServeOptions{}); });
    clients.push_back(c);
    return c;
  }
  bool put(const std::string& key, const std::string& text) {
    auto rec = rovel::parser::ParseRovel(text);
    return rec && db->Put(key, *rec).has_value();
  }
};

// The first order attribute: integers with many ties, reals, integers that
// one double holds several of; with others, now and then a value that is no
// number (which a descending order puts first) or none.
std::string firstCell(std::mt19937& rng, bool others) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  if (others) {
    switch (pick(30)) {
      case 0: return "";
      case 1: return "\"big\"";
      case 2: return "true";
      case 3: return "real(\"NaN\")";
      case 4: return "undefined";
      default: break;
    }
  }
  switch (pick(8)) {
    case 0: return std::to_string(pick(20)) + ".5";
    case 1: return std::to_string((int64_t{1} << 53) + pick(3));
    case 2: return "-" + std::to_string(1 + pick(9));
    default: return std::to_string(pick(40));
  }
}

std::string record(std::mt19937& rng, int i, bool others) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::string text = "[ Key = \"k" + std::to_string(i) + "\"; Tag = " + std::to_string(i);
  if (std::string a = firstCell(rng, others); !a.empty()) text += "; A = " + a;
  switch (pick(5)) {
    case 0: break;  // no B
    case 1: text += "; B = \"" + std::string(1, "aAbB"[pick(4)]) + "\""; break;
    default: text += "; B = " + std::to_string(pick(4));
  }
  return text + " ]";
}

// n records from seed, the first order attribute indexed.
void fillIndexed(storedServer& srv, int n, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < n; i++) ASSERT_TRUE(srv.put("k" + std::to_string(i), record(rng, i, false)));
  ASSERT_TRUE(srv.db->AddIndex({}, {"A"}));
  srv.db->Reindex();
}

// An executor of its own session that reads every ORDER BY whole and sorts it.
auto fullReader(storedServer& srv) {
  auto full = NewExecutor(srv.connect());
  full->topKBoundsOff = true;
  return full;
}

struct variant {
  const char* name;
  bool columnar;
  bool others;  // the first attribute holds values that are no number
};

TEST(TopKStoredTest, BoundedReadsMatchTheFullSortOverSealedAndConvertedTables) {
  const variant variants[] = {
      {"row, numbers", false, false},
      {"row, mixed", false, true},
      {"columnar, numbers", true, false},
      {"columnar, mixed", true, true},
  };
  const char* orders[] = {"A DESC, Key",          "A DESC, B, Key DESC", "A, Key",       "A, B DESC, Key",
                          "A DESC, B DESC, Key",  "A, Key DESC",         "A DESC, Key DESC"};
  const char* wheres[] = {"", "", " WHERE Tag % 3 != 1"};
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    std::mt19937 rng(v.columnar * 2 + v.others + 41);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    storedServer srv;
    ASSERT_TRUE(srv.db);
    constexpr int kN = 900;
    for (int i = 0; i < kN; i++) ASSERT_TRUE(srv.put("k" + std::to_string(i), record(rng, i, v.others)));
    ASSERT_TRUE(srv.db->AddIndex({}, {"A"}));
    srv.db->Reindex();
    if (v.columnar) {
      ASSERT_TRUE(srv.db->EnableSchemaScan(4096, 4));
      (void)srv.db->store().coverSealedSegments(*srv.db->store().schemaScanNow());
      srv.db->Reindex();
      const auto report = srv.db->store().SchemaScanReport();
      ASSERT_GT(report.ColumnarSegments, 0) << report.SealedSegments << " sealed";
    }
    auto fast = NewExecutor(srv.connect());
    auto full = NewExecutor(srv.connect());
    full->topKBoundsOff = true;
    int counts = 0, statements = 0, remembered = 0, recounted = 0;
    // Rounds: after sealing; after deletes and overwrites of sealed records;
    // after one record given a value that is no number, and given a number
    // again; records written unsealed.
    for (int round = 0; round < 5; round++) {
      if (round == 1) {
        for (int j = 0; j < 120; j++) {
          const int i = pick(kN);
          if (j % 3 == 0) {
            ASSERT_TRUE(srv.db->Delete("k" + std::to_string(i)));
          } else {
            ASSERT_TRUE(srv.put("k" + std::to_string(i), record(rng, i, v.others)));
          }
        }
      }
      if (round == 2) {
        ASSERT_TRUE(srv.put("k7", "[ Key = \"k7\"; Tag = 7; A = \"none\" ]"));
      }
      if (round == 3) {
        ASSERT_TRUE(srv.put("k7", "[ Key = \"k7\"; Tag = 7; A = 1000 ]"));
      }
      if (round == 4) {
        for (int i = kN; i < kN + 40; i++) ASSERT_TRUE(srv.put("k" + std::to_string(i), record(rng, i, v.others)));
      }
      // One statement right after the writes, random ones, then that one
      // three times over.
      for (int q = 0; q < 17; q++) {
        const std::string order = orders[pick(7)];
        const int limits[] = {1, 2, 10, 1 + pick(60), kN + 100};
        const std::string sql = q == 0 || q >= 14 ? std::string("SELECT Key, A, B FROM ads ORDER BY A DESC, Key LIMIT 10")
                                        : std::string("SELECT Key, A, B FROM ads") + wheres[pick(3)] +
                                              " ORDER BY " + order + " LIMIT " + std::to_string(limits[pick(5)]);
        srv.ops->ClearRequests();
        auto got = run(*fast, sql);
        const auto asked = srv.ops->Requests();
        auto want = run(*full, sql);
        ASSERT_TRUE(got && want) << sql << ": " << (got ? want.error().message() : got.error().message());
        EXPECT_EQ(got->Columns, want->Columns) << sql;
        EXPECT_EQ(got->Rows, want->Rows) << sql << " round " << round;
        statements++;
        int aggregates = 0, topks = 0;
        for (const auto& r : asked) {
          aggregates += r.Op == dbrpc::op::AggregateTyped;
          topks += r.Op == dbrpc::op::TopK;
        }
        counts += aggregates;
        // A remembered bound: the bounded read and the head, nothing else.
        if (topks == 0 && asked.size() == 2) remembered++;
        // Right after writes that left every value a number, the remembered
        // bound is counted and read again without a new top-k.
        if (q == 0 && round > 0 && topks == 0 && aggregates == 1) recounted++;
      }
    }
    // At most one count per table state (the session starts without one;
    // rounds 1 to 4 wrote).
    EXPECT_LE(counts, 5) << "statements " << statements;
    if (!v.others) {
      EXPECT_GE(remembered, 10) << "statements " << statements;
      // Rounds 1 and 4; rounds 2 and 3 follow a value that is no number.
      EXPECT_EQ(recounted, 2);
    }
  }
}

// Writes that land between the requests of one statement, after a write
// outdated the remembered bound: a value that is no number written right
// after the first head (the count must see it), and a harmless write after
// every head (no two heads agree, so the statement ends on the plain bounded
// read). The rows are the full read's each time, and once the writes stop
// the remembered bound answers again.
TEST(TopKStoredTest, WritesBetweenTheRequestsOfOneStatement) {
  struct interleaving {
    const char* name;
    bool everyHead;  // a harmless write after every head, else one value that is no number after the first
  };
  const interleaving cases[] = {{"no number after the first head", false}, {"a write after every head", true}};
  const std::string sql = "SELECT Key, A FROM ads ORDER BY A DESC, Key LIMIT 10";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    storedServer srv;
    ASSERT_TRUE(srv.db);
    fillIndexed(srv, 600, 9);
    auto fast = NewExecutor(srv.connect());
    auto full = fullReader(srv);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(run(*fast, sql));
    // Outdates the remembered head without changing the answer.
    ASSERT_TRUE(srv.put("k1", "[ Key = \"k1\"; Tag = 1; A = -50 ]"));
    int heads = 0;
    srv.ops->AfterServed(dbrpc::op::WatchHead, [&] {
      const int n = heads++;
      if (!tc.everyHead) {
        if (n == 0) (void)srv.put("k2", "[ Key = \"k2\"; Tag = 2; A = \"none\" ]");
        return;
      }
      (void)srv.put("w" + std::to_string(n), "[ Key = \"w" + std::to_string(n) + "\"; Tag = 0; A = -99 ]");
    });
    auto got = run(*fast, sql);
    srv.ops->AfterServed(dbrpc::op::WatchHead, nullptr);
    auto want = run(*full, sql);
    ASSERT_TRUE(got && want) << (got ? want.error().message() : got.error().message());
    EXPECT_EQ(got->Rows, want->Rows);
    EXPECT_GE(heads, 2);
    if (!tc.everyHead) {
      ASSERT_FALSE(got->Rows.empty());
      EXPECT_EQ(got->Rows[0][0], "k2");
    }
    // Still now: within a few statements only the bounded read and the head.
    bool remembered = false;
    for (int i = 0; i < 4 && !remembered; i++) {
      srv.ops->ClearRequests();
      auto again = run(*fast, sql);
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(again->Rows, want->Rows);
      remembered = srv.ops->Requests().size() == 2 && srv.ops->RequestsOf(dbrpc::op::TopK).empty();
    }
    if (tc.everyHead) {
      EXPECT_TRUE(remembered);
    }
  }
}

// LIMIT 0 and a table with fewer records than the limit: the same rows as
// the full read.
TEST(TopKStoredTest, LimitsAtTheEdges) {
  storedServer srv;
  ASSERT_TRUE(srv.db);
  fillIndexed(srv, 30, 5);
  auto fast = NewExecutor(srv.connect());
  auto full = fullReader(srv);
  for (const char* sql : {"SELECT Key, A FROM ads ORDER BY A DESC, Key LIMIT 0",
                          "SELECT Key, A FROM ads ORDER BY A DESC, Key LIMIT 1",
                          "SELECT Key, A FROM ads ORDER BY A DESC, Key LIMIT 30",
                          "SELECT Key, A FROM ads ORDER BY A DESC, Key LIMIT 31",
                          "SELECT Key, A FROM ads ORDER BY A, Key LIMIT 500"}) {
    auto got = run(*fast, sql);
    auto want = run(*full, sql);
    ASSERT_TRUE(got && want) << sql;
    EXPECT_EQ(got->Rows, want->Rows) << sql;
  }
}

}  // namespace
}  // namespace repl
