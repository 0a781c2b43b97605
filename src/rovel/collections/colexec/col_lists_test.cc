// List predicates over columnar blocks answered by the vector engine from the
// blocks' list columns, against a row scan of the same store: lists moved out
// of their remnants, remnant lists the column does not reproduce (an
// attribute named twice), exception rows whose values are literals (taken
// from their records), and columns the engine must not use (too many
// exceptions, an exception that refers to another attribute).
#include <gtest/gtest.h>

#include <string>

#include "base/fault_fs.h"
#include "rovel/collections/colexec/col_count.h"
#include "rovel/collections/colexec/col_test_tables.h"
#include "rovel/collections/colexec/col_vec.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/vm/query.h"

namespace rovel::collections {
namespace {

using coltest::Scan;
using testing::ParseAd;
using testing::TempDir;

std::string ListText(int i) {
  std::string t = "[ Seq = " + std::to_string(i);
  // L: integer lists, a few literal exceptions, one attribute named twice.
  switch (i % 31) {
    case 3:
      t += "; L = -3";
      break;
    case 7:
      t += "; L = { 1, 2.5 }";  // two kinds: not captured
      break;
    case 11:
      t += "; L = { -2, 4 }";  // a negation: not captured
      break;
    case 13:
      t += "; L = \"text\"";
      break;
    case 17:
      break;  // absent
    case 19:
      t += "; L = { 9, 9 }; L = { " + std::to_string(i % 4) + ", 3 }";
      break;
    case 23:
      t += "; L = { undefined, " + std::to_string(i % 6) + " }";
      break;
    default:
      t += "; L = { " + std::to_string(i % 5) + ", " + std::to_string(i % 3) + ", 7 }";
  }
  // S: strings, letter case kept; exceptions a list of integers and a
  // negated integer in parentheses.
  if (i % 37 == 5) {
    t += "; S = { 1, 2 }";
  } else if (i % 37 == 9) {
    t += "; S = (-4)";
  } else if (i % 4 != 0) {
    t += "; S = { \"a" + std::to_string(i % 3) + "\", \"B\" }";
  }
  t += "; R = { 1.5, " + std::to_string(i % 7) + ".25 }";
  t += std::string("; F = { ") + (i % 2 ? "true" : "false") + ", false }";
  // M: a third of the rows are exceptions, too many to read.
  t += i % 3 == 0 ? "; M = 5" : "; M = { " + std::to_string(i % 9) + " }";
  // X: one exception refers to another attribute.
  t += i % 50 == 1 ? "; X = Seq" : "; X = { " + std::to_string(i % 2) + " }";
  return t + " ]";
}

const char* kListQueries[] = {
    "member(3, L)",
    "size(L) > 2",
    "sum(L) > 8",
    "max(L) >= 4",
    "isUndefined(L)",
    "L is undefined",
    "L isnt undefined",
    "islist(L)",
    "avg(L) > 2.5",
    "member(\"a1\", S)",
    "member(\"b\", S)",
    "identicalmember(\"B\", S)",
    "size(S) == 2",
    "isUndefined(S)",
    "sum(R) > 4",
    "min(R) < 1.5",
    "member(true, F)",
    "size(M) == 1",
    "member(1, X)",
    "member(3, L) && size(S) == 2",
};

// Whether a query names an attribute whose columns the engine may not use.
bool declinable(std::string_view q) { return q.find("M)") != q.npos || q.find("X)") != q.npos; }

TEST(ListColumnsVector, EqualARowScan) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = coltest::Columnar(dir.path(), fs, 3000, ListText, false, 32768);
  ASSERT_NE(c, nullptr);
  // Updates and deletes after the conversion, and unconverted records.
  for (int i = 0; i < 3000; i += 97) ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd(ListText(i + 1))));
  for (int i = 5; i < 3000; i += 211) ASSERT_TRUE(c->Delete("k" + std::to_string(i)));

  // What the blocks hold: moved lists, and columns with exception values.
  int blocks = 0, moved = 0, withExcept = 0, declined = 0;
  blockVecSource src(c.get(), nullptr);
  for (std::size_t sh = 0; sh < c->shardCount(); sh++) {
    for (const SegWindow& w : c->shard(sh).snapshot().windows) {
      const auto cs = w.seg ? w.seg->colblk.load(std::memory_order_acquire) : nullptr;
      if (cs == nullptr) continue;
      for (std::size_t bi = 0; bi < cs->blocks.size(); bi++) {
        const columnarBlock& b = *cs->blocks[bi];
        blocks++;
        if (b.ext) moved += static_cast<int>(b.ext->listMoved);
        src.bind(cs.get(), &b, static_cast<int>(bi));
        auto [lc, ok] = src.LoadListColumn("L", ast::ScopeNone);
        ASSERT_TRUE(ok) << bi;
        if (!lc->Except.empty()) withExcept++;
        // Every exception value is the attribute's value in that record.
        for (const auto& [row, v] : lc->Except) {
          EXPECT_FALSE(lc->Has(row));
          EXPECT_TRUE(v.IsInteger() || v.IsString() || v.IsList()) << row;
        }
        if (!src.LoadListColumn("M", ast::ScopeNone).second) declined++;
        EXPECT_FALSE(src.LoadListColumn("NoSuchList", ast::ScopeNone).second);
        EXPECT_FALSE(src.LoadListColumn("L", ast::ScopeTarget).second);
      }
    }
  }
  ASSERT_GT(blocks, 0);
  EXPECT_GT(moved, 0) << "no list was moved out of its remnant";
  EXPECT_GT(withExcept, 0);
  EXPECT_EQ(declined, blocks) << "a third of the rows are exceptions: no block's column is usable";

  int vectorAnswers = 0;
  for (const char* text : kListQueries) {
    auto parsed = vm::Parse(text);
    ASSERT_TRUE(parsed) << text;
    const vm::QueryPtr q = *parsed;
    const std::int64_t want = Scan(*c, q.get(), "").count;
    // Every block through the engine: the list columns answer, or the
    // count declines.
    auto [n, ok] = vectorCount(*c, q, false, vecCountOptions{true, true});
    if (ok) {
      vectorAnswers++;
      EXPECT_EQ(n, want) << text;
    } else {
      EXPECT_TRUE(declinable(text)) << "the list columns did not answer " << text;
    }
    // With its fallbacks the count always answers, and equals the scan.
    auto [m, mok] = countQueryAs(*c, q, false, countPaths{false, false, true});
    EXPECT_TRUE(mok) << text;
    EXPECT_EQ(m, want) << text;
  }
  EXPECT_GE(vectorAnswers, 17);
}

}  // namespace
}  // namespace rovel::collections
