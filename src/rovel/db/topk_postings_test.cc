// Top-k whose cutoff comes from value postings: over sealed, converted and
// active segments, with deletes and updates whose old versions stay posted,
// every answer equals the full sort, and the cutoff is never tighter than the
// k-th best of a full visit.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/collections/colexec/col_numeric.h"
#include "rovel/collections/query/value_order.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/query.h"
#include "rovel/db/agg_rows.h"
#include "rovel/db/archive.h"
#include "rovel/db/db.h"
#include "rovel/parser/parser.h"

namespace rovel::db {
namespace {

ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;

// Size: integers with many ties, reals, and now and then a boolean, a
// string, NaN or nothing; Big: integers around 2^53 that one double holds
// several of, and a few small ones.
std::string jobText(int i, int gen) {
  std::string size;
  switch ((i + gen) % 23) {
    case 3: size = "true"; break;
    case 7: size = "false"; break;
    case 11: size = "\"large\""; break;
    case 13: size = "real(\"NaN\")"; break;
    case 17: size = ""; break;
    case 19: size = std::to_string((i * 31 + gen) % 50) + ".5"; break;
    case 21: size = std::to_string((i % 2)); break;  // 0 and 1 beside the booleans
    default: size = std::to_string(((i + gen * 7) * 7919) % 61 - 20);
  }
  std::int64_t big = kTwo53 + (i * 7919 + gen) % 97 - 48;
  if (i % 11 == 5) big = -big;
  if (i % 13 == 6) big = i % 5;
  std::string bigText = std::to_string(big);
  if ((i + gen) % 41 == 4) bigText = (i % 2) != 0 ? "true" : "false";  // beside the posted 0 and 1
  std::string r = "[ Id = " + std::to_string(i) + "; Gen = " + std::to_string(gen) + "; Big = " + bigText;
  if (!size.empty()) r += "; Size = " + size;
  return r + " ]";
}

// The best k of rows sorted exactly (numbers only, NaN left out).
template <typename Seq>
std::vector<Row> sortedTopK(const Seq& scan, std::size_t orderIndex, bool desc, std::int64_t k) {
  std::vector<Row> rows;
  scan([&](const Row& r) {
    const Value& v = r[orderIndex];
    if (v.IsNumber() && !(v.IsReal() && std::isnan(v.AsReal()))) rows.push_back(r);
    return true;
  });
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    const int c = collections::CompareValues(a[orderIndex], b[orderIndex]);
    return desc ? c > 0 : c < 0;
  });
  if (static_cast<std::int64_t>(rows.size()) > k) rows.resize(static_cast<std::size_t>(std::max<std::int64_t>(k, 0)));
  return rows;
}

// Rows as order values in order, and the ids of the rows strictly better
// than the last (ties at the last may be any of the tied rows).
std::string shape(const std::vector<Row>& rows, std::size_t idIndex, std::size_t orderIndex) {
  std::string out;
  for (const auto& r : rows) out += r[orderIndex].String() + ",";
  std::set<std::string> ids;
  for (const auto& r : rows)
    if (collections::CompareValues(r[orderIndex], rows.back()[orderIndex]) != 0) ids.insert(r[idIndex].String());
  out += " |";
  for (const auto& id : ids) out += " " + id;
  return out;
}

struct variant {
  const char* name;
  bool index;
  bool converted;
  bool schema;  // false: the table never gets a columnar schema
};

TEST(TopKPostings, EqualsTheFullSortOverChurnedSegments) {
  const variant variants[] = {
      {"no index", false, false, true},
      {"index", true, false, true},
      {"index, converted", true, true, true},
      {"index, no columnar schema", true, false, false},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    base::TempDir dir;
    TableConfig cfg;
    cfg.Dir = dir.path();
    cfg.SegmentSize = 4096;
    auto opened = DB::OpenConfig(cfg);
    ASSERT_TRUE(opened) << opened.error().message();
    DB& db = **opened;
    constexpr int kN = 1500;
    for (int i = 0; i < kN; i++) ASSERT_TRUE(db.Put("k" + std::to_string(i), rec(jobText(i, 0))));
    if (v.index) {
      ASSERT_TRUE(db.AddIndex({}, {"Size", "Big"}));
      db.Reindex();
    }
    if (v.schema) {
      ASSERT_TRUE(db.EnableSchemaScan(4096, 4));
    }
    if (v.converted) (void)db.store().coverSealedSegments(*db.store().schemaScanNow());
    // Enabling the columnar mode leaves sealed segments without their loaded
    // postings until the next index pass.
    if (v.index) db.Reindex();
    // Deletes and updates after the postings were built: the old versions,
    // the best values among them, stay posted but are no longer visible.
    std::mt19937 rng(7);
    for (int i = 0; i < 400; i++) {
      const int j = static_cast<int>(rng() % kN);
      if (i % 4 == 0) {
        ASSERT_TRUE(db.Delete("k" + std::to_string(j)));
      } else {
        ASSERT_TRUE(db.Put("k" + std::to_string(j), rec(jobText(j, 1 + i % 5))));
      }
    }
    // Records written after the index: unsealed, or sealed without postings.
    for (int i = kN; i < kN + 150; i++) ASSERT_TRUE(db.Put("k" + std::to_string(i), rec(jobText(i, 2))));

    std::int64_t fromPostings = 0;
    for (const char* order : {"Size", "Big"}) {
      for (bool desc : {true, false}) {
        for (std::int64_t k : {1, 4, 10, 37, 60, 200, 900, 5000}) {
          SCOPED_TRACE(std::string(order) + (desc ? " desc " : " asc ") + std::to_string(k));
          auto scan = db.QueryProject("true", {"Id", order});
          ASSERT_TRUE(scan) << scan.error().message();
          const auto want = sortedTopK(*scan, 1, desc, k);
          ASSERT_FALSE(want.empty());
          auto got = topKRun(db, "", {"Id", order}, order, desc, k, nullptr, false);
          ASSERT_TRUE(got) << got.error().message();
          EXPECT_EQ(shape(*got, 0, 1), shape(want, 0, 1));
          auto red = topKRun(db, "", {"Id", order}, order, desc, k, nullptr, true);
          ASSERT_TRUE(red) << red.error().message();
          EXPECT_EQ(shape(*red, 0, 1), shape(want, 0, 1));

          // The cutoff is the k-th best or looser; exact where no posted
          // value lies past 2^53.
          const Cutoff cut = numericCutoff(db.store(), nullptr, order, desc, k, false);
          if (cut.answered && cut.n > k) {
            ASSERT_EQ(static_cast<std::int64_t>(want.size()), k);
            const int c = collections::CompareValues(cut.value, want.back()[1]);
            EXPECT_TRUE(desc ? c <= 0 : c >= 0) << cut.value.String() << " " << want.back()[1].String();
            if (std::string(order) == "Size") {
              EXPECT_EQ(c, 0) << cut.value.String();
            }
          }
          std::atomic<std::int64_t> windows{0};
          (void)collections::NumBestValues(
              db.store(), order, desc, k, false, [] { return collections::NumValueSink([](const auto&) {}); },
              [] {}, &windows);
          fromPostings += windows.load();
        }
      }
    }
    if (v.index) {
      EXPECT_GT(fromPostings, 0);
    } else {
      EXPECT_EQ(fromPostings, 0);
    }
  }
}

// A constraint keeps the full visit; the answer still equals the full sort.
TEST(TopKPostings, AConstraintIsNotAnsweredFromPostings) {
  base::TempDir dir;
  TableConfig cfg;
  cfg.Dir = dir.path();
  cfg.SegmentSize = 4096;
  auto opened = DB::OpenConfig(cfg);
  ASSERT_TRUE(opened) << opened.error().message();
  DB& db = **opened;
  for (int i = 0; i < 800; i++) ASSERT_TRUE(db.Put("k" + std::to_string(i), rec(jobText(i, 0))));
  ASSERT_TRUE(db.AddIndex({}, {"Size"}));
  ASSERT_TRUE(db.EnableSchemaScan(4096, 4));
  for (bool desc : {true, false}) {
    auto q = vm::Parse("Id > 400");
    ASSERT_TRUE(q);
    const Cutoff cut = numericCutoff(db.store(), q->get(), "Size", desc, 5, false);
    auto got = topKRun(db, "Id > 400", {"Id", "Size"}, "Size", desc, 5, nullptr, false);
    ASSERT_TRUE(got);
    auto scan = db.QueryProject("Id > 400", {"Id", "Size"});
    ASSERT_TRUE(scan);
    const auto want = sortedTopK(*scan, 1, desc, 5);
    EXPECT_EQ(shape(*got, 0, 1), shape(want, 0, 1));
    if (cut.answered && cut.n > 5) {
      EXPECT_EQ(collections::CompareValues(cut.value, want.back()[1]), 0);
    }
  }
}

// An archive's sealed segments answer from their mapped postings; records
// appended after the index pass are read as values.
TEST(TopKPostings, ArchiveEqualsTheFullSort) {
  base::TempDir root;
  ArchiveConfig cfg;
  cfg.ValueAttrs = {"Big"};
  cfg.SegmentSize = 4096;
  auto t = openArchiveTable(root.Join("a"), std::nullopt, cfg);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  ArchiveTable& a = **t;
  for (int i = 0; i < 1200; i++) ASSERT_TRUE(a.Append(rec(jobText(i, 0))).has_value());
  (void)a.store().Reindex();
  ASSERT_TRUE(a.BuildAndEnableSchemaScan(4096, 4));
  (void)a.store().Reindex();
  for (int i = 1200; i < 1300; i++) ASSERT_TRUE(a.Append(rec(jobText(i, 3))).has_value());
  std::int64_t fromPostings = 0;
  for (bool desc : {true, false}) {
    for (std::int64_t k : {1, 10, 45, 300}) {
      SCOPED_TRACE(std::string(desc ? "desc " : "asc ") + std::to_string(k));
      auto scan = a.QueryProject("true", {"Id", "Big"});
      ASSERT_TRUE(scan) << scan.error().message();
      const auto want = sortedTopK(*scan, 1, desc, k);
      auto got = a.TopK("", {"Id", "Big"}, "Big", desc, k);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(shape(*got, 0, 1), shape(want, 0, 1));
      auto red = a.TopKRedacted("", {"Id", "Big"}, "Big", desc, k);
      ASSERT_TRUE(red) << red.error().message();
      EXPECT_EQ(shape(*red, 0, 1), shape(want, 0, 1));
      std::atomic<std::int64_t> windows{0};
      (void)collections::NumBestValues(
          a.store(), "Big", desc, k, false, [] { return collections::NumValueSink([](const auto&) {}); }, [] {},
          &windows);
      fromPostings += windows.load();
    }
  }
  EXPECT_GT(fromPostings, 0);
}

}  // namespace
}  // namespace rovel::db
