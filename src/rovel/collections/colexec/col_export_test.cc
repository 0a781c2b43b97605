// Column export against the row scan's projection of the same store, on
// generated tables with escaped cells, strings, groups, lists, expressions,
// a data key, damaged rows, column copies, churn and unconverted records:
// every row the row path yields comes out once, each cell of the kind and
// value the row path gives, or the scan declines. Then the edge cases:
// refusals, stopping, batch sizes, cell accessors and hidden attributes.
#include "rovel/collections/colexec/col_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "base/fault_fs.h"
#include "rovel/collections/colexec/col_test_tables.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/query/projection.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"

namespace rovel::collections {
namespace {

using coltest::Build;
using coltest::Table;
using testing::ParseAd;
using testing::TempDir;

// One cell as text: kind and value (an error or non-scalar only by kind).
std::string cellText(ValueKind k, std::uint64_t num, std::string_view str) {
  switch (k) {
    case ValueKind::Missing: return "-";
    case ValueKind::Other: return "?";
    case ValueKind::Integer: return "i" + std::to_string(static_cast<std::int64_t>(num));
    case ValueKind::Real: {
      const double d = std::bit_cast<double>(num);
      return std::isnan(d) ? "rnan" : "r" + std::to_string(num);
    }
    case ValueKind::Boolean: return num != 0 ? "t" : "f";
    case ValueKind::String: return "s" + std::string(str);
  }
  return "!";
}

std::string valueText(const Value& v) {
  switch (v.Type()) {
    case ValueType::Undefined: return cellText(ValueKind::Missing, 0, {});
    case ValueType::Integer: return cellText(ValueKind::Integer, static_cast<std::uint64_t>(v.intVal), {});
    case ValueType::Real: return cellText(ValueKind::Real, static_cast<std::uint64_t>(v.intVal), {});
    case ValueType::Boolean: return cellText(ValueKind::Boolean, v.intVal != 0, {});
    case ValueType::String: return cellText(ValueKind::String, 0, v.StringView());
    default: return cellText(ValueKind::Other, 0, {});
  }
}

std::vector<std::string> rowPath(const Collection& c, const vm::QueryPtr& q, const NameList& names, bool redacted) {
  std::vector<std::string> rows;
  auto seq = redacted ? QueryProjectRedacted(c, q, names) : QueryProject(c, q, names);
  seq([&](const std::vector<Value>& row) {
    std::string t;
    for (const Value& v : row) t += valueText(v) + "|";
    rows.push_back(std::move(t));
    return true;
  });
  std::sort(rows.begin(), rows.end());
  return rows;
}

struct batchRows {
  std::vector<std::string> rows;
  std::vector<std::int64_t> sizes;
};

std::pair<ColumnScanStats, bool> scan(const Collection& c, const vm::QueryPtr& q, const NameList& names, bool redacted,
                                      batchRows& out, const columnScanOptions& opts = {}) {
  auto r = scanColumns(c, q, names, redacted,
                       [&](const ColumnBatch& b) {
                         EXPECT_EQ(b.Cols.size(), names.size());
                         out.sizes.push_back(b.N);
                         for (std::int64_t i = 0; i < b.N; i++) {
                           std::string t;
                           for (const Column& col : b.Cols) {
                             EXPECT_EQ(col.Kind.size(), static_cast<std::size_t>(b.N));
                             const auto k = static_cast<std::size_t>(i);
                             t += cellText(col.Kind[k], col.Num[k], col.Str[k]) + "|";
                           }
                           out.rows.push_back(std::move(t));
                         }
                         return true;
                       },
                       opts);
  std::sort(out.rows.begin(), out.rows.end());
  return r;
}

vm::QueryPtr parse(const char* text) {
  auto q = vm::Parse(text);
  EXPECT_TRUE(q) << text;
  return q ? *q : nullptr;
}

class ExportDifferential : public ::testing::TestWithParam<Table> {};

const char* kQueries[] = {
    "true",
    "Cpus >= 8",
    "Owner == \"owner001\" || Memory > 60000",
    "Done && Cpus > 2",
    "QDate > 1700050000 && QDate < 1700080000",
    "GpuModel == \"gpu1\"",
    "isUndefined(ExitCode)",
};

TEST_P(ExportDifferential, BatchesEqualTheRowPathOrDecline) {
  const Table t = GetParam();
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(t, dir.path(), fs);
  ASSERT_NE(c, nullptr);
  const NameList names = {"Owner", "Cpus", "Memory", "QDate", "Done", "ExitCode", "GpuModel", "Tags", "Cmd", "Never"};
  int ran = 0;
  std::int64_t colCells = 0;
  for (const char* text : kQueries) {
    const vm::QueryPtr q = parse(text);
    ASSERT_NE(q, nullptr);
    for (bool redacted : {false, true}) {
      const auto want = rowPath(*c, q, names, redacted);
      for (bool noVectors : {false, true}) {
        batchRows got;
        auto [st, ok] = scan(*c, q, names, redacted, got, columnScanOptions{noVectors});
        if (t.parents) {
          EXPECT_FALSE(ok) << t.name;
          continue;
        }
        if (!ok) continue;
        ran++;
        colCells += st.ColumnCells;
        EXPECT_EQ(st.Rows, static_cast<std::int64_t>(want.size())) << t.name << ": " << text;
        EXPECT_EQ(got.rows, want) << t.name << ": " << text << " redacted " << redacted << " noVectors " << noVectors;
        for (std::int64_t n : got.sizes) EXPECT_LE(n, kColumnBatchRows);
        if (noVectors) {
          EXPECT_EQ(st.VectorBlocks, 0);
        }
      }
    }
  }
  if (!t.parents) {
    EXPECT_GT(ran, 0) << t.name;
    EXPECT_GT(colCells, 0) << t.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, ExportDifferential, ::testing::ValuesIn(coltest::ExportTables()), coltest::TableName);

TEST(ColumnExport, Refusals) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(Table{"plain"}, dir.path(), fs);
  ASSERT_NE(c, nullptr);
  int calls = 0;
  const ColumnBatchFn count = [&](const ColumnBatch&) { return ++calls > 0; };
  const vm::QueryPtr q = parse("Cpus > 1");
  struct {
    const char* name;
    vm::QueryPtr q;
    NameList names;
  } cases[] = {
      {"no attributes", q, {}},
      {"no query", nullptr, {"Cpus"}},
      {"tree-evaluated", parse("size(Tags) > 0 && eval(\"1\") == 1"), {"Cpus"}},
  };
  for (const auto& tc : cases) {
    auto [st, ok] = ScanColumns(*c, tc.q, tc.names, count);
    if (tc.q != nullptr && std::string_view(tc.name) == "tree-evaluated" && tc.q->Native()) continue;
    EXPECT_FALSE(ok) << tc.name;
    EXPECT_EQ(st.Rows, 0) << tc.name;
  }
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(ScanColumns(*c, q, {"Cpus"}, nullptr).second);
  // A table without a columnar mode.
  TempDir dir2;
  Options o;
  o.Dir = dir2.path();
  auto plain = Open(o, fs);
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->Put("a", ParseAd("[ Cpus = 2 ]")));
  EXPECT_FALSE(ScanColumns(**plain, q, {"Cpus"}, count).second);
  EXPECT_EQ(calls, 0);
}

TEST(ColumnExport, StopsAndCutsBatches) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Options o;
  o.Shards = 1;
  o.SegmentSize = 1 << 20;
  o.Dir = dir.path();
  auto opened = Open(o, fs);
  ASSERT_TRUE(opened);
  Collection& c = **opened;
  constexpr int kRows = 40000;
  for (int i = 0; i < kRows; i++) {
    ASSERT_TRUE(c.Put("k" + std::to_string(i), ParseAd("[ A = " + std::to_string(i) + "; R = " + std::to_string(i) +
                                                         ".5; B = " + (i % 2 ? "true" : "false") + " ]")));
  }
  ASSERT_TRUE(c.syncAll());
  ASSERT_TRUE(c.BuildAndEnableSchemaScan(4096, 2));
  const vm::QueryPtr all = parse("true");
  std::vector<std::int64_t> sizes;
  auto [st, ok] = ScanColumns(c, all, {"A", "R", "B", "Nope"}, [&](const ColumnBatch& b) {
    sizes.push_back(b.N);
    for (std::int64_t i = 0; i < b.N; i++) {
      const auto r = static_cast<std::size_t>(i);
      const Column& a = b.Cols[0];
      const Column& re = b.Cols[1];
      const Column& bo = b.Cols[2];
      EXPECT_EQ(a.Kind[r], ValueKind::Integer);
      EXPECT_EQ(re.Kind[r], ValueKind::Real);
      EXPECT_EQ(re.Float(r), static_cast<double>(a.Int(r)) + 0.5);
      EXPECT_EQ(re.Int(r), static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(re.Float(r))));
      EXPECT_EQ(a.Float(r), static_cast<double>(a.Int(r)));
      EXPECT_EQ(bo.Kind[r], ValueKind::Boolean);
      EXPECT_EQ(bo.Bool(r), a.Int(r) % 2 == 1);
      EXPECT_EQ(a.Bool(r), a.Int(r) != 0);
      EXPECT_EQ(b.Cols[3].Kind[r], ValueKind::Missing);
    }
    return true;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(st.Rows, kRows);
  EXPECT_GT(st.ColumnCells, 0);
  EXPECT_GT(st.VectorBlocks, 0);
  // Only the unconverted segment's records are read, and a name never
  // interned makes no record read of its own.
  EXPECT_EQ(st.RecordCells, 4 * st.RecordReads);
  EXPECT_LT(st.RecordReads, kRows / 2);
  for (std::int64_t n : sizes) EXPECT_LE(n, kColumnBatchRows);
  std::int64_t sum = 0;
  for (std::int64_t n : sizes) sum += n;
  EXPECT_EQ(sum, kRows);
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), kColumnBatchRows), sizes.end());

  // A callback that declines its first batch sees no other.
  int calls = 0;
  auto [st2, ok2] = ScanColumns(c, all, {"A"}, [&](const ColumnBatch&) {
    calls++;
    return false;
  });
  EXPECT_TRUE(ok2);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st2.Rows, sizes.front());

  // Undefined and error results select nothing.
  batchRows none;
  auto [st3, ok3] = scan(c, parse("Nope > 1 || A / 0 == 1"), {"A"}, false, none);
  EXPECT_TRUE(ok3);
  EXPECT_EQ(st3.Rows, 0);

  // Few visible rows: the block is judged row by row.
  for (int i = 100; i < kRows; i++) ASSERT_TRUE(c.Delete("k" + std::to_string(i)));
  batchRows few;
  auto [st4, ok4] = scan(c, all, {"A"}, false, few);
  ASSERT_TRUE(ok4);
  EXPECT_EQ(st4.Rows, 100);
  EXPECT_GT(st4.ChurnBlocks, 0);
}

// A reader without private access gets no private value, whether or not
// the table seals anything: the row path's redacted projection.
TEST(ColumnExport, RedactedHidesPrivateAttributes) {
  for (bool dataKey : {false, true}) {
    TempDir dir;
    base::FaultFs fs(base::PosixFs());
    auto held = coltest::Columnar(dir.path(), fs, 2000, [](int i) {
      return "[ Owner = \"alice\"; ClaimId = " + std::to_string(i) + "; Cpus = " + std::to_string(i % 8) +
             "; TransferKey = \"t" + std::to_string(i) + "\" ]";
    }, dataKey);
    ASSERT_NE(held, nullptr);
    Collection& c = *held;
    const NameList names = {"ClaimId", "Cpus", "TransferKey", "Owner"};
    const vm::QueryPtr q = parse("Cpus > 2");
    batchRows full, red;
    auto [fs1, ok1] = scan(c, q, names, false, full);
    auto [fs2, ok2] = scan(c, q, names, true, red);
    ASSERT_TRUE(ok1);
    EXPECT_EQ(full.rows, rowPath(c, q, names, false));
    ASSERT_TRUE(ok2) << "data key " << dataKey;
    EXPECT_EQ(red.rows, rowPath(c, q, names, true));
    ASSERT_FALSE(red.rows.empty());
    for (const std::string& r : red.rows) {
      EXPECT_EQ(r.substr(0, 2), "-|") << r;
      EXPECT_NE(r.find("|-|"), std::string::npos) << r;
      if (dataKey) {
        EXPECT_EQ(r.substr(r.size() - 2), "-|") << r;
      }
    }
    // A query that reads a private attribute is left to the row path.
    batchRows priv;
    EXPECT_FALSE(scan(c, parse("ClaimId > 3"), names, true, priv).second);
  }
}

// An attribute that records hold as an expression of their own attributes
// goes out from the value its conversion computed: no more records are read
// for it than for a plain column (those of the unconverted segments), and
// every cell is the value the row path evaluates, also where the computed
// value did not fit the column (a real in an integer column) and where an
// expression reads a sealed attribute and cannot be computed.
TEST(ColumnExport, ComputedValuesStandInForExpressions) {
  for (bool dataKey : {false, true}) {
    SCOPED_TRACE(dataKey);
    TempDir dir;
    base::FaultFs fs(base::PosixFs());
    auto held = coltest::Columnar(dir.path(), fs, 2000, [](int i) {
      return "[ Owner = \"o" + std::to_string(i % 3) + "\"; Rss = " + std::to_string(1000 * i + 7) +
             "; Div = " + (i % 10 == 0 ? "2.0" : "1") +
             "; MemUse = (Rss + 1023) / 1024; Mix = Rss / Div; Who = strcat(Owner, \"x\") ]";
    }, dataKey);
    ASSERT_NE(held, nullptr);
    Collection& c = *held;
    const vm::QueryPtr all = parse("true");
    batchRows plain;
    auto [plainSt, plainOK] = scan(c, all, {"Rss"}, false, plain);
    ASSERT_TRUE(plainOK);
    for (bool redacted : {false, true}) {
      SCOPED_TRACE(redacted);
      for (const NameList& names : {NameList{"MemUse"}, NameList{"Mix"}, NameList{"MemUse", "Who", "Owner"}}) {
        batchRows got;
        auto [st, ok] = scan(c, all, names, redacted, got);
        ASSERT_TRUE(ok) << names[0];
        EXPECT_EQ(got.rows, rowPath(c, all, names, redacted)) << names[0];
        if (names.size() == 1) {
          EXPECT_EQ(st.RecordReads, plainSt.RecordReads) << names[0];
          EXPECT_LT(st.RecordReads, st.Rows / 2) << names[0];
        }
      }
    }
  }
}

}  // namespace
}  // namespace rovel::collections

namespace rovel::collections {
namespace {

// System records (keys beginning with the byte 0, such as a load's
// idempotency tokens) share the converted segments with the rows: no scan
// hands them on, with or without a query, as the row path leaves them out.
TEST(ColumnExport, SystemRecordsAreNoRows) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Options o;
  o.Shards = 1;
  o.SegmentSize = 16384;
  o.Dir = dir.path();
  auto opened = Open(o, fs);
  ASSERT_TRUE(opened);
  Collection& c = **opened;
  int users = 0;
  for (int i = 0; i < 3000; i++) {
    const bool system = i % 97 == 5;
    const std::string key = system ? std::string(1, '\0') + "tok" + std::to_string(i) : "k" + std::to_string(i);
    ASSERT_TRUE(c.Put(key, ParseAd("[ A = " + std::to_string(i) + "; S = \"s" + std::to_string(i % 5) + "\" ]")));
    users += system ? 0 : 1;
  }
  ASSERT_TRUE(c.syncAll());
  ASSERT_TRUE(c.BuildAndEnableSchemaScan(4096, 2));
  ASSERT_GT(c.SchemaScanReport().ColumnarSegments, 0);
  const NameList names = {"A", "S"};
  for (const char* text : {"true", "A >= 0", "S != \"s1\" || A > 10"}) {
    const vm::QueryPtr q = parse(text);
    for (bool redacted : {false, true}) {
      batchRows got;
      auto [st, ok] = scan(c, q, names, redacted, got);
      ASSERT_TRUE(ok) << text;
      const std::vector<std::string> want = rowPath(c, q, names, redacted);
      EXPECT_EQ(got.rows, want) << text << (redacted ? " redacted" : "");
      if (std::string(text) == "true") {
        EXPECT_EQ(static_cast<int>(got.rows.size()), users);
      }
    }
  }
}

}  // namespace
}  // namespace rovel::collections
