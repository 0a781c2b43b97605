// The rows a statement holds here (to sort, rank, de-duplicate or answer) draw
// from the executor's memory budget when it has one, as inside the server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/memory_budget.h"
#include "repl/exec/exec.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_server.h"

namespace repl {
namespace {

using testing::errOf;
using testing::run;

constexpr int64_t kKiB = 1024;
constexpr int kRows = 300;

struct HeldMemoryTest : ::testing::Test {
  testing::ScriptedServer srv;
  void SetUp() override {
    srv.AddTable("big");
    const std::string pad(200, 'p');
    for (int i = 0; i < kRows; ++i) {
      ASSERT_TRUE(srv.Put("big", fmt::format("k{:03}", i),
                          fmt::format("[ Key = \"k{:03}\"; N = {}; G = {}; Pad = \"{}\" ]", i, (i * 7) % kRows,
                                      i % 5, pad)));
    }
  }
  std::unique_ptr<Executor> executor(base::MemoryBudget* b, bool cellsOff, bool wireOff,
                                     const std::vector<rovel::dbrpc::Feature>* features = nullptr) {
    auto e = NewExecutor(srv.Connect(features));
    e->memoryBudget = b;
    e->rowCellsOff = cellsOff;
    e->wireRowsOff = wireOff;
    return e;
  }
};

TEST_F(HeldMemoryTest, HeldRowsAreRefusedPastTheShareAndReturned) {
  struct Case {
    const char* sql;
    const char* op;  // what the refusal names
    size_t rows;     // rows of the answer
    bool cellsOff = false;
    bool wireOff = false;
  } cases[] = {
      {"SELECT Key, Pad FROM big ORDER BY N", "sort", kRows},
      {"SELECT Key, Pad FROM big ORDER BY N", "sort", kRows, true},        // records
      {"SELECT Key, Pad FROM big ORDER BY N", "sort", kRows, false, true},  // text rows
      {"SELECT Key, RANK() OVER (PARTITION BY G ORDER BY N) AS r FROM big", "window", kRows},
      {"SELECT Key, RANK() OVER (ORDER BY N) AS r FROM big", "window", kRows, false, true},
      {"SELECT DISTINCT * FROM big", "DISTINCT", kRows},
      {"SELECT DISTINCT * FROM big", "DISTINCT", kRows, true},
      {"SELECT * FROM big", "result", kRows},
      {"SELECT Key, Pad FROM big", "result", kRows, true},
      {"SELECT Key, G FROM big UNION SELECT Key, G FROM big", "UNION", kRows},
      // Outer rows the store kept for a semi join, then sorted here.
      {"SELECT Key, Pad FROM big WHERE G IN (SELECT G FROM big s WHERE N < 100) ORDER BY N", "sort", kRows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} (cells off {}, wire off {})", c.sql, c.cellsOff, c.wireOff));
    base::MemoryBudget b(64 << 20);
    b.SetWait(std::chrono::milliseconds(0));

    // The shell's executor has no budget: the answer every other run must give.
    auto plain = run(*executor(nullptr, c.cellsOff, c.wireOff), c.sql);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->Rows.size(), c.rows);

    b.SetQueryShare(16 * kKiB);
    {
      auto e = executor(&b, c.cellsOff, c.wireOff);
      auto refused = run(*e, c.sql);
      ASSERT_FALSE(refused);
      const std::string m = refused.error().message();
      // A UNION's branch error names the branch first.
      EXPECT_NE(m.find(fmt::format("{}: holding the rows of big: query: would hold more memory", c.op)),
                std::string::npos)
          << m;
      EXPECT_NE(m.find("one query's share VELMARDB_QUERY_MEMORY of 16.0 KiB"), std::string::npos) << m;
      EXPECT_TRUE(base::Is(refused.error(), base::ErrMemoryBudget)) << m;
      // A failed statement gives its charge back at once.
      EXPECT_EQ(b.Used(), 0);
      EXPECT_EQ(e->HeldBytes(), 0);
      EXPECT_EQ(b.Refusals(), 0);  // the share refused, not the budget
    }

    b.SetQueryShare(0);
    {
      auto e = executor(&b, c.cellsOff, c.wireOff);
      auto ok = run(*e, c.sql);
      ASSERT_TRUE(ok) << ok.error().message();
      EXPECT_EQ(ok->Columns, plain->Columns);
      EXPECT_EQ(ok->Rows, plain->Rows);
      // The result holds the rows: charged until the next statement.
      EXPECT_GT(e->HeldBytes(), kRows * 200);
      EXPECT_GE(b.Used(), e->HeldBytes());
      auto next = run(*e, "SELECT Key FROM big WHERE Key = 'k001'");
      ASSERT_TRUE(next) << next.error().message();
      EXPECT_LT(b.Used(), 2 * base::MemoryAccount::kChunk);
    }
    EXPECT_EQ(b.Used(), 0);
  }
}

// Past the whole budget, held by others, the refusal names the budget's setting.
TEST_F(HeldMemoryTest, AFullBudgetRefusesNamingItsSetting) {
  base::MemoryBudget b(4 << 20);
  b.SetWait(std::chrono::milliseconds(0));
  auto others = b.Reserve((4 << 20) - 8 * kKiB, "others");
  ASSERT_TRUE(others);
  auto e = executor(&b, false, false);
  auto refused = run(*e, "SELECT Key, Pad FROM big ORDER BY N");
  const std::string m = errOf(refused);
  EXPECT_TRUE(m.starts_with("sort: holding the rows of big: ")) << m;
  EXPECT_NE(m.find("the server's memory budget VELMARDB_MEMORY_BUDGET of 4.0 MiB is in use"), std::string::npos) << m;
  EXPECT_EQ(b.Used(), (4 << 20) - 8 * kKiB);
  others->Release();
  auto ok = run(*e, "SELECT Key, Pad FROM big ORDER BY N");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Rows.size(), static_cast<size_t>(kRows));
  e.reset();
  EXPECT_EQ(b.Used(), 0);
}

// Sorting, ranking and de-duplicating charge their keys and sets on top of
// the rows read.
TEST_F(HeldMemoryTest, OrderingAndDedupingChargeMoreThanTheRowsAlone) {
  struct Case {
    const char* sql;
    const char* same;  // the same rows read, no more work
    bool cellsOff = false;
  } cases[] = {
      {"SELECT Key, Pad FROM big ORDER BY N", "SELECT Key, Pad, N FROM big"},
      {"SELECT Key, Pad FROM big ORDER BY N", "SELECT Key, Pad, N FROM big", true},
      {"SELECT DISTINCT * FROM big", "SELECT * FROM big"},
      {"SELECT DISTINCT * FROM big", "SELECT * FROM big", true},
      {"SELECT Key, RANK() OVER (PARTITION BY G ORDER BY N) AS r FROM big", "SELECT Key, G, N FROM big", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    base::MemoryBudget b(64 << 20);
    auto e = executor(&b, c.cellsOff, false);
    ASSERT_TRUE(run(*e, c.same));
    const int64_t rowsAlone = e->HeldBytes();
    ASSERT_TRUE(run(*e, c.sql));
    EXPECT_GT(e->HeldBytes(), rowsAlone + kRows * 16);
  }
}

// Rows folded as they pass are not held: a client-side aggregate streamed
// over the whole table runs under a share far below the table's size.
TEST_F(HeldMemoryTest, StreamedAggregatesHoldNoRows) {
  const auto features = testing::featuresWithout({"aggexpr"});
  for (bool wireOff : {false, true}) {
    SCOPED_TRACE(wireOff ? "text rows" : "wire rows");
    base::MemoryBudget b(64 << 20);
    b.SetQueryShare(16 * kKiB);
    auto e = executor(&b, false, wireOff, &features);
    auto r = run(*e, "SELECT G, SUM(N * 2) AS s FROM big GROUP BY G");
    if (wireOff) {
      // Text rows come as one reply, held whole before they are folded.
      EXPECT_NE(errOf(r).find("GROUP BY: holding the rows of big: "), std::string::npos) << errOf(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Rows.size(), 5u);
    // The five groups are charged, not the rows.
    EXPECT_GT(e->HeldBytes(), 0);
    EXPECT_LT(e->HeldBytes(), 4 * kKiB);
  }
}

// The groups and COUNT DISTINCT texts a streamed aggregate keeps draw from
// the share as they appear: many of them are refused, naming GROUP BY, and
// under a large share the answer is the unbudgeted one.
TEST_F(HeldMemoryTest, StreamedGroupsAreChargedAsTheyAppear) {
  const auto features = testing::featuresWithout({"aggexpr"});
  struct Case {
    const char* sql;
    size_t rows;
  } cases[] = {
      {"SELECT Key, SUM(N * 2) AS s FROM big GROUP BY Key", kRows},
      {"SELECT G, SUM(N * 2) AS s, COUNT(DISTINCT Key) AS d FROM big GROUP BY G", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plain = run(*executor(nullptr, false, false, &features), c.sql);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->Rows.size(), c.rows);

    base::MemoryBudget b(64 << 20);
    b.SetWait(std::chrono::milliseconds(0));
    b.SetQueryShare(16 * kKiB);
    {
      auto e = executor(&b, false, false, &features);
      const std::string m = errOf(run(*e, c.sql));
      EXPECT_NE(m.find("GROUP BY: holding the rows of big: query: would hold more memory than one query's share "
                       "VELMARDB_QUERY_MEMORY of 16.0 KiB"),
                std::string::npos)
          << m;
      EXPECT_EQ(e->HeldBytes(), 0);
    }
    EXPECT_EQ(b.Used(), 0);

    b.SetQueryShare(0);
    auto e = executor(&b, false, false, &features);
    auto ok = run(*e, c.sql);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->Rows, plain->Rows);
    EXPECT_GT(e->HeldBytes(), 0);
  }
}

// The rows a join pairs here draw from the share as they are made: a join
// whose sides fit is refused for its rows, naming the join, and under a large
// share gives the unbudgeted answer.
TEST_F(HeldMemoryTest, JoinedRowsAreChargedAsTheyArePaired) {
  const auto features = testing::featuresWithout({"join"});
  const char* sql = "SELECT a.Key, b.Key FROM big a JOIN big b ON a.G = b.G";
  auto plain = run(*executor(nullptr, false, false, &features), sql);
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_EQ(plain->Rows.size(), static_cast<size_t>(kRows * kRows / 5));

  base::MemoryBudget b(256 << 20);
  b.SetWait(std::chrono::milliseconds(0));
  // Both sides are read under a share this size; the 18,000 pairs are not.
  b.SetQueryShare(2 << 20);
  {
    auto e = executor(&b, false, false, &features);
    auto sides = run(*e, "SELECT a.Key, b.Key FROM big a JOIN big b ON a.Key = b.Key");
    ASSERT_TRUE(sides) << sides.error().message();
    const std::string m = errOf(run(*e, sql));
    EXPECT_NE(m.find("join: holding the rows of big: query: would hold more memory than one query's share"),
              std::string::npos)
        << m;
    EXPECT_EQ(e->HeldBytes(), 0);
  }
  EXPECT_EQ(b.Used(), 0);

  b.SetQueryShare(0);
  auto e = executor(&b, false, false, &features);
  auto ok = run(*e, sql);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Rows, plain->Rows);
  EXPECT_GT(e->HeldBytes(), kRows * kRows / 5 * 160);
}

}  // namespace
}  // namespace repl
