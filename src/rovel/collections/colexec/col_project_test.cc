// Projection from columns against whole records on the generated tables:
// every projected row of a converted segment is byte for byte the whole
// record rebuilt from remnant and columns, narrowed to the wanted
// attributes, or the projection declines; projected queries give what the
// whole records give, plain and redacted. Then the edge cases of the
// projection and of the self-containment test.
#include "rovel/collections/columnar/col_project.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fault_fs.h"
#include "rovel/collections/colexec/col_test_tables.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/query/projection.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/wire_rows.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/store/wire_scope.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using coltest::Build;
constexpr auto parse = coltest::ParseQuery;
using coltest::Table;
using testing::ParseAd;
using testing::TempDir;

const NameList kNames = {"Owner", "Cpus", "Memory", "QDate", "Done", "ExitCode", "GpuModel", "Tags", "Cmd2", "Never"};

// Queries the column prefilter leaves (at least partly) to the record:
// string functions, expressions, attributes few rows hold, lists, a name
// never written, references in other letter cases.
const char* const kUndecided[] = {
    "regexp(\"step1\", Cmd)",
    "Cpus * 2 > Memory / 1000 || Seq % 11 == 0",
    "Cmd2 =!= undefined || ExitCode =?= error",
    "GpuModel == \"gpu1\" && GpuMem > 20",
    "Site =?= \"SITE1\" || member(\"t1\", Tags)",
    "strcat(owner, \"x\") == \"owner003x\" && NeverWritten =?= undefined",
    "ifThenElse(Done, SEQ % 3 == 0, cpus > 4)",
};

// Each converted frame visible now, with the whole record rebuilt.
struct convertedRow {
  std::shared_ptr<const colNative> nat;
  int row = 0;
  std::string arena;  // a copy of the frame's window
  std::uint32_t off = 0;
  const Codec* codec = nullptr;
  std::string whole;
};

std::vector<convertedRow> convertedRows(const Collection& c) {
  std::vector<convertedRow> out;
  std::string scratch;
  for (std::size_t sh = 0; sh < c.shardCount(); sh++) {
    Shard::Snapshot snap = c.shard(sh).snapshot();
    forEachVisibleRef(snap.seq, snap.windows, [&](const SegWindow& w, std::uint32_t off) {
      auto nat = w.seg->colNative.load();
      if (nat == nullptr || w.seg->colDamaged.load()) return true;
      if (recordRefused(w.seg.get(), w.data, off, c.VerifyingReads())) return true;
      auto row = nat->indexOf(off);
      if (!row) return true;
      auto b = c.adBytesErr(snap.seq, scratch, false, w, off);
      if (!b) return true;
      out.push_back(convertedRow{nat, *row, std::string(w.data), off, w.segCodec, std::string(b->bytes)});
      return true;
    });
  }
  return out;
}

// The whole record narrowed to the plan's attributes, as the row path's
// narrowing does it.
std::string narrowed(const std::string& whole, const projPlan& plan) {
  narrowScratch ns;
  std::string_view out;
  const bool ok = narrowAd(
      ns, whole,
      [&](std::uint32_t id, std::string_view name) { return name.empty() ? plan.wantsID(id) : plan.wantsName(name); },
      out);
  EXPECT_TRUE(ok);
  return std::string(out);
}

// One row of values as text, by kind and value.
std::string rowText(const std::vector<Value>& row) {
  std::string t;
  for (const Value& v : row) t += v.String() + "|";
  return t;
}

// The row path's projection of whole records: each matching record rebuilt
// whole and the names read from it, as projected queries read them when no
// projection is asked of the columns.
std::vector<std::string> wholeRows(const Collection& c, const vm::QueryPtr& q, const NameList& names, bool redacted) {
  std::vector<std::string> rows;
  ScanPlan plan;
  plan.query = q;
  plan.keyless = redacted;
  plan.noColDecide = true;  // every record judged whole
  wireScope scope(&c.evalCtx(redacted));
  std::vector<Value> row(names.size());
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    scanShard(
        c, i,
        [&](std::string_view, std::string_view rec) {
          scope.dict = nullptr;
          projectInto(scope, rec, names, row);
          for (std::size_t k = 0; k < names.size(); k++) {
            if (redacted && (IsPrivateAttribute(names[k]) || c.keylessHides(names[k]))) row[k] = NewUndefinedValue();
          }
          rows.push_back(rowText(row));
          return true;
        },
        plan);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<std::string> projectedRows(const Collection& c, const vm::QueryPtr& q, const NameList& names,
                                       bool redacted, ScanStats& st) {
  std::vector<std::string> rows;
  auto seq = redacted ? QueryProjectStatsRedacted(c, q, names, &st) : QueryProjectStats(c, q, names, &st);
  seq([&](const std::vector<Value>& row) {
    rows.push_back(rowText(row));
    return true;
  });
  std::sort(rows.begin(), rows.end());
  return rows;
}

class ProjectDifferential : public ::testing::TestWithParam<Table> {};

TEST_P(ProjectDifferential, RowsAreTheWholeRecordNarrowedOrDecline) {
  const Table t = GetParam();
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(t, dir.path(), fs);
  ASSERT_NE(c, nullptr);
  const std::vector<NameList> lists = {kNames, {"Cpus"}, {"QDate", "Owner", "GpuMem"}, {"Never", "Nor"}};
  const std::vector<convertedRow> rows = convertedRows(*c);
  int projected = 0, declined = 0;
  for (const NameList& names : lists) {
    auto plan = newProjPlan(c->internTable(), names);
    ASSERT_TRUE(plan);
    projectScratch ps;
    for (const convertedRow& r : rows) {
      auto p = projectFromColumns(*r.nat, r.row, *plan, ps, r.arena, r.off, r.codec, c->deltaRead());
      if (!p) {
        declined++;
        continue;
      }
      projected++;
      ASSERT_EQ(std::string(*p), narrowed(r.whole, *plan)) << t.name << " row " << r.row;
    }
  }
  // With evaluates, a computed value may stand in for an expression: the
  // projection then reads as the whole record reads, where it is closed.
  wireScope scope(&c->evalCtx(false));
  int substituted = 0;
  for (const NameList& names : lists) {
    auto plan = newProjPlan(c->internTable(), names);
    ASSERT_TRUE(plan);
    plan->evaluates = true;
    projectScratch ps;
    selfClosedScratch sc;
    std::vector<Value> a(names.size()), b(names.size());
    for (const convertedRow& r : rows) {
      auto p = projectFromColumns(*r.nat, r.row, *plan, ps, r.arena, r.off, r.codec, c->deltaRead());
      if (!p || !adClosed(c->internTable(), *p, &*plan, sc)) continue;
      if (*p != narrowed(r.whole, *plan)) substituted++;
      scope.dict = nullptr;
      projectInto(scope, *p, names, a);
      projectInto(scope, r.whole, names, b);
      ASSERT_EQ(rowText(a), rowText(b)) << t.name << " row " << r.row;
    }
  }
  if (t.exprs && !t.copies && !t.parents) {
    EXPECT_GT(substituted, 0) << t.name << ": computed values stood in nowhere";
  }
  if (!t.copies && !t.parents) {
    EXPECT_GT(projected, 0) << t.name;
  }
  if (t.copies) {
    EXPECT_TRUE(rows.empty()) << t.name;
  }
  EXPECT_LE(declined, projected / 10 + 1) << t.name << ": declines are the exception";
}

TEST_P(ProjectDifferential, ProjectedQueriesEqualWholeRecords) {
  const Table t = GetParam();
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(t, dir.path(), fs);
  ASSERT_NE(c, nullptr);
  std::vector<const char*> queries = {"true", "Cpus >= 8", "QDate > 1700050000 && QDate < 1700080000",
                                      "Owner == \"owner001\""};
  queries.insert(queries.end(), std::begin(kUndecided), std::end(kUndecided));
  std::int64_t projected = 0, narrowed = 0;
  for (const char* text : queries) {
    const vm::QueryPtr q = parse(text);
    ASSERT_NE(q, nullptr);
    // Rows that inherit from parents are read whole by another walk, which
    // this reference does not follow.
    const auto same = [&](const NameList& names, bool redacted) {
      ScanStats st;
      const auto got = projectedRows(*c, q, names, redacted, st);
      if (!t.parents) {
        const auto want = wholeRows(*c, q, names, redacted);
        EXPECT_EQ(got, want) << t.name << " " << text << (redacted ? " redacted" : "");
        if (got != want) {
          std::vector<std::string> a, b;
          std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(a));
          std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(b));
          for (auto& x : a) printf("GOT  %s\n", x.c_str());
          for (auto& x : b) printf("WANT %s\n", x.c_str());
        }
      }
      projected += st.RecordsProjected;
      narrowed += st.RecordsNarrowMatched;
    };
    same(kNames, false);
    same(kNames, true);
    same({"Cmd2", "Seq"}, false);
    same({"Seq", "Cpus"}, false);
  }
  if (!t.copies && !t.parents) {
    EXPECT_GT(projected, 0) << t.name;
    // A query true of every record is served as no query is (names whose
    // values are never sealed: a sealed value is never taken as closed).
    for (bool redacted : {false, true}) {
      ScanStats st;
      (void)projectedRows(*c, parse("true"), {"Seq", "Cpus", "QDate"}, redacted, st);
      EXPECT_GT(st.RecordsProjected, 0) << t.name << (redacted ? " redacted" : "");
    }
  }
  if (t.parents || t.copies) {
    EXPECT_EQ(projected, 0) << t.name;
  } else {
    EXPECT_GT(narrowed, 0) << t.name << ": no undecided record was judged on its projection";
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, ProjectDifferential, ::testing::ValuesIn(coltest::ExportTables()), coltest::TableName);

// A wire row as its attributes in name order: maintenance may convert a
// late segment between two reads, and a converted record lists its
// attributes in another order.
std::string attrsOf(std::string_view row) {
  std::vector<std::string> attrs;
  const bool ok = wire::Ad(row).ForEachNameNode([&](std::string_view name, std::string_view node) {
    attrs.push_back(std::string(name) + "=" + std::string(node));
    return true;
  });
  EXPECT_TRUE(ok);
  std::sort(attrs.begin(), attrs.end());
  std::string out;
  for (const std::string& a : attrs) out += a + "|";
  return out;
}

// The wire rows of the row path: every matching record rebuilt whole and
// cut down by the row assembler, serially.
std::vector<std::string> wholeWireRows(const Collection& c, const vm::QueryPtr& q, const NameList& names, bool refs) {
  std::vector<std::string> rows;
  const wireSubsetSelector sel = newWireSubsetSelectorRefs(c, names, false, refs);
  const WireRowVisitor collect = [&](std::string_view row) {
    rows.push_back(attrsOf(row));
    return true;
  };
  wireRowYield y(c, sel, collect);
  ScanPlan plan;
  plan.query = q;
  plan.noColDecide = true;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    scanShard(c, i, [&](std::string_view, std::string_view rec) { return y(rec, nullptr); }, plan);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<std::string> servedWireRows(const Collection& c, const vm::QueryPtr& q, const NameList& names, bool refs,
                                        ScanStats& st) {
  std::vector<std::string> rows;
  auto seq = refs ? QueryRawWireRefsStats(c, q, names, false, &st) : QueryRawWireStats(c, q, names, false, &st);
  seq([&](std::string_view row) {
    rows.push_back(attrsOf(row));
    return true;
  });
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST_P(ProjectDifferential, WireRowsEqualTheWholeRecordsRows) {
  const Table t = GetParam();
  if (t.parents) GTEST_SKIP() << "rows with parents are read whole by their own walk";
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(t, dir.path(), fs);
  ASSERT_NE(c, nullptr);
  std::vector<const char*> queries = {"QDate > 1700050000 && QDate < 1700080000", "Cpus >= 8",
                                      "Owner == \"owner001\""};
  queries.insert(queries.end(), std::begin(kUndecided), std::end(kUndecided));
  std::int64_t projected = 0;
  for (const char* text : queries) {
    const vm::QueryPtr q = parse(text);
    ASSERT_NE(q, nullptr);
    for (bool refs : {false, true}) {
      for (const NameList& names : {kNames, NameList{"Cmd2", "Seq"}}) {
        ScanStats st;
        EXPECT_EQ(servedWireRows(*c, q, names, refs, st), wholeWireRows(*c, q, names, refs))
            << t.name << " " << text << (refs ? " with references" : "");
        projected += st.RecordsProjected;
      }
    }
  }
  if (!t.copies) {
    EXPECT_GT(projected, 0) << t.name;
  }
}

// Each matching record of a scan by key with its attributes, as the visitor
// gets it (attrsOf: a segment converted between two scans reorders them).
std::vector<std::string> scannedRecords(const Collection& c, const vm::QueryPtr& q, bool keyless, bool whole,
                                        ScanStats& st) {
  std::vector<std::string> out;
  ScanPlan plan;
  plan.query = q;
  plan.keyless = keyless;
  plan.noColDecide = whole;
  plan.stats = &st;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    scanShard(
        c, i,
        [&](std::string_view key, std::string_view rec) {
          out.push_back(std::string(key) + "=" + attrsOf(rec));
          return true;
        },
        plan);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A scan handing on whole records judges undecided records on their
// projections and still hands on the whole record of each match.
TEST_P(ProjectDifferential, NarrowedMatchingKeepsWholeRecordScans) {
  const Table t = GetParam();
  if (t.parents) GTEST_SKIP() << "rows with parents are read whole by their own walk";
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(t, dir.path(), fs);
  ASSERT_NE(c, nullptr);
  std::int64_t narrowed = 0, reassembled = 0, wholeReassembled = 0;
  for (const char* text : kUndecided) {
    const vm::QueryPtr q = parse(text);
    ASSERT_NE(q, nullptr);
    for (bool keyless : {false, true}) {
      ScanStats st, ref;
      EXPECT_EQ(scannedRecords(*c, q, keyless, false, st), scannedRecords(*c, q, keyless, true, ref))
          << t.name << " " << text << (keyless ? " keyless" : "");
      EXPECT_EQ(ref.RecordsNarrowMatched, 0) << t.name << " " << text;
      narrowed += st.RecordsNarrowMatched;
      reassembled += st.RecordsReassembled;
      wholeReassembled += ref.RecordsReassembled;
    }
  }
  if (!t.copies) {
    EXPECT_GT(narrowed, 0) << t.name;
    EXPECT_LT(reassembled, wholeReassembled) << t.name << ": rejected records were still rebuilt whole";
  }
}

// A small converted table whose rows hold a schema cell, a string, an
// expression over a schema cell, and now and then an attribute few rows hold.
std::unique_ptr<Collection> small(const std::string& dir, base::Fs& fs) {
  return coltest::Columnar(dir, fs, 600, [](int i) {
    std::string t = "[ Owner = \"alice" + std::to_string(i % 3) + "\"; Cpus = " + std::to_string(i % 16) +
                    "; Twice = Cpus * 2; Seq = " + std::to_string(i);
    if (i % 50 == 0) t += "; Rare = " + std::to_string(i);
    return t + " ]";
  });
}

TEST(ProjectFromColumns, EdgeCases) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = small(dir.path(), fs);
  ASSERT_NE(c, nullptr);
  const std::vector<convertedRow> rows = convertedRows(*c);
  ASSERT_FALSE(rows.empty());
  const convertedRow& r = rows.front();
  projectScratch ps;
  selfClosedScratch sc;

  // No plan for no names.
  const NameList none;
  EXPECT_FALSE(newProjPlan(c->internTable(), none));

  // A row at or past the end of the blocks declines.
  const NameList cpus = {"Cpus"};
  auto plan = newProjPlan(c->internTable(), cpus);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(projectFromColumns(*r.nat, static_cast<int>(r.nat->seg.rows()), *plan, ps, r.arena, r.off, r.codec, false));
  EXPECT_FALSE(projectFromColumns(*r.nat, -1, *plan, ps, r.arena, r.off, r.codec, false));

  // Names the table never interned: an id-keyed projection with no
  // attribute at all.
  const NameList never = {"NeverWritten"};
  auto nplan = newProjPlan(c->internTable(), never);
  ASSERT_TRUE(nplan);
  EXPECT_TRUE(nplan->ids.empty());
  auto p = projectFromColumns(*r.nat, r.row, *nplan, ps, r.arena, r.off, r.codec, false);
  ASSERT_TRUE(p);
  const wire::Ad::Split sp = wire::Ad(*p).SplitBody();
  ASSERT_TRUE(sp.ok);
  EXPECT_EQ(sp.count, 0u);
  EXPECT_TRUE(sp.body.empty());
  EXPECT_EQ((*p)[sp.head.size()], '\0');  // an empty hot table
  EXPECT_TRUE(adClosed(c->internTable(), *p, &*nplan, sc));

  // A wanted attribute the record lacks is absent; a reference to it is
  // accepted because it is wanted.
  const NameList withRare = {"Twice", "Cpus", "Rare"};
  auto rplan = newProjPlan(c->internTable(), withRare);
  ASSERT_TRUE(rplan);
  for (const convertedRow& x : rows) {
    auto q = projectFromColumns(*x.nat, x.row, *rplan, ps, x.arena, x.off, x.codec, false);
    ASSERT_TRUE(q);
    EXPECT_EQ(std::string(*q), narrowed(x.whole, *rplan));
    EXPECT_TRUE(adClosed(c->internTable(), *q, &*rplan, sc));
  }

  // The expression without what it reads is not self-contained.
  const NameList twice = {"Twice"};
  auto tplan = newProjPlan(c->internTable(), twice);
  ASSERT_TRUE(tplan);
  p = projectFromColumns(*r.nat, r.row, *tplan, ps, r.arena, r.off, r.codec, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(wire::Ad(*p).AttrCount(), 1u);
  EXPECT_FALSE(adClosed(c->internTable(), *p, &*tplan, sc));
  // Without a plan every entry is wanted: the whole record is closed, the
  // narrowed one is not.
  EXPECT_TRUE(adClosed(c->internTable(), r.whole, nullptr, sc));
  EXPECT_FALSE(adClosed(c->internTable(), *p, nullptr, sc));
}

// Records encoded as the store keeps them, checked for self-containment.
TEST(AdClosed, References) {
  struct tc {
    const char* rec;
    NameList want;  // empty: no plan
    bool closed;
  };
  const tc cases[] = {
      {"[ A = B + 1; B = C; C = 3 ]", {"A"}, true},                // a chain of present attributes
      {"[ A = B + 1; B = C; C = D ]", {"A"}, false},               // ends in an unwanted absent one
      {"[ A = B + 1; B = C; C = D ]", {"A", "D"}, true},           // ... which is wanted
      {"[ A = B + 1; B = C; C = D ]", {}, false},                  // no plan: every reference must be there
      {"[ A = B + 1; B = C; C = 3 ]", {}, true},
      {"[ A = eval(\"B\"); B = 1 ]", {"A", "B"}, false},           // reads what it does not name
      {"[ A = EVAL(\"B\"); B = 1 ]", {"A", "B"}, false},
      {"[ A = 1; B = Missing ]", {"A"}, true},                     // an unwanted expression is not examined
      {"[ A = MY.B; B = 2 ]", {"A"}, true},
      {"[ A = MY.Gone ]", {"A"}, false},
      {"[ A = TARGET.Gone ]", {"A"}, true},                        // another record's attribute
      {"[ A = strcat(B, \"x\"); B = \"y\" ]", {"a"}, true},        // names in any letter case
  };
  for (bool inlineNames : {false, true}) {
    auto c = testing::MemStore(inlineNames, false);
    for (const tc& x : cases) {
      auto tree = ParseAd(x.rec);
      ASSERT_NE(tree, nullptr);
      std::string enc;
      ASSERT_TRUE(c->encodeAdInto(enc, tree.get()));
      // Names the records use are interned by the encoding above.
      std::optional<projPlan> plan;
      if (!x.want.empty()) plan = newProjPlan(c->internTable(), x.want);
      selfClosedScratch sc;
      EXPECT_EQ(adClosed(c->internTable(), enc, plan ? &*plan : nullptr, sc), x.closed)
          << x.rec << (inlineNames ? " inline" : " interned");
    }
  }
  // A malformed record is never closed.
  auto c = testing::MemStore(false, false);
  selfClosedScratch sc;
  EXPECT_FALSE(adClosed(c->internTable(), "\xCA\x01", nullptr, sc));
}

}  // namespace
}  // namespace rovel::collections
