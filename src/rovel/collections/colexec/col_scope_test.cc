// The column scope row by row against the stored records of the same
// block rows: every answer given without falling back equals the record's
// value; TARGET and PARENT references read undefined without fallback; an
// expression kept in a remnant, an undefined CurrentTime and a bare scope
// name fall back. The vector source declines scoped references, so such a
// block is left to the scope.
#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colexec/col_scope.h"
#include "rovel/collections/colexec/col_vec.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using testing::ParseAd;
using testing::TempDir;

std::unique_ptr<Collection> SmallTable(const std::string& dir, base::Fs& fs) {
  Options o;
  o.Shards = 1;
  o.SegmentSize = 16384;
  o.Dir = dir;
  auto opened = Open(o, fs);
  EXPECT_TRUE(opened);
  if (!opened) return nullptr;
  std::unique_ptr<Collection> c = std::move(*opened);
  for (int i = 0; i < 600; i++) {
    std::string t = "[ Id = " + std::to_string(i) + "; Owner = \"owner" + std::to_string(i % 3) +
                    "\"; Cmd = \"/bin/step" + std::to_string(i * 7) + "\"; Flag = " + (i % 2 == 0 ? "true" : "false");
    // An expression is kept in the remnant.
    t += i % 40 == 0 ? std::string("; Neg = Id + 1") : "; Neg = " + std::to_string(-(i % 300));
    if (i % 9 == 0) {
      t += "; Note = error";
    } else if (i % 11 == 0) {
      t += "; Note = undefined";
    }
    if (i % 5 == 0) t += "; Score = " + std::to_string(i) + ".25";
    EXPECT_TRUE(c->Put("k" + std::to_string(i), ParseAd(t + " ]")));
  }
  EXPECT_TRUE(c->syncAll());
  EXPECT_TRUE(c->BuildAndEnableSchemaScan(4096, 2));
  return c;
}

TEST(ColScope, AnswersEqualTheRecordOrFallBack) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = SmallTable(dir.path(), fs);
  ASSERT_TRUE(c);
  auto st = c->schemaScanNow();
  ASSERT_NE(st, nullptr);
  const char* names[] = {"Id", "Owner", "OWNER", "Cmd", "Neg", "Flag", "Note", "Score", "NoSuchName"};
  colEvalScope scope(c.get(), st->cache);
  std::string buf;
  int decided = 0, fellBack = 0, rows = 0;
  Shard::Snapshot snap = c->shard(0).snapshot();
  for (const SegWindow& w : snap.windows) {
    const auto cs = w.seg ? w.seg->colblk.load() : nullptr;
    if (cs == nullptr) continue;
    int base = 0;
    for (std::size_t bi = 0; bi < cs->blocks.size(); bi++) {
      const columnarBlock& b = *cs->blocks[bi];
      scope.setBlock(&b);
      scope.setGroups(cs.get(), static_cast<int>(bi));
      for (int i = 0; i < b.n && static_cast<std::size_t>(base + i) < cs->rows(); i++) {
        const std::uint32_t off = cs->offsetAt(static_cast<std::size_t>(base + i));
        if (!visibleAt(w, off, snap.seq)) continue;
        auto rec = c->wireAt(snap.seq, buf, false, w, off);
        ASSERT_TRUE(rec);
        auto tree = c->decodeWire(*rec);
        ASSERT_TRUE(tree);
        auto ad = Rovel::FromAST(*tree);
        rows++;
        scope.k = i;
        for (const char* n : names) {
          scope.fellBack = false;
          const Value v = scope.resolve(n, ast::ScopeNone);
          auto q = vm::Parse(n);
          ASSERT_TRUE(q);
          const Value want = (*q)->Eval(ad.get());
          if (scope.fellBack) {
            fellBack++;
            continue;
          }
          decided++;
          EXPECT_EQ(v.String(), want.String()) << n << " row " << i;
          EXPECT_EQ(v.valueType, want.valueType) << n << " row " << i;
        }
        // Other scopes read undefined without fallback.
        for (ast::AttributeScope sc : {ast::ScopeTarget, ast::ScopeParent}) {
          scope.fellBack = false;
          EXPECT_EQ(scope.resolve("Id", sc).valueType, ValueType::Undefined);
          EXPECT_FALSE(scope.fellBack);
        }
        // An undefined CurrentTime and a bare scope name need the record.
        for (const char* n : {"CurrentTime", "self"}) {
          scope.fellBack = false;
          (void)scope.resolve(n, ast::ScopeNone);
          EXPECT_TRUE(scope.fellBack) << n;
        }
      }
      base += b.n;
    }
  }
  EXPECT_GT(rows, 200);
  EXPECT_GT(decided, rows * 6);
  EXPECT_GT(fellBack, 0);  // the expressions kept in remnants
}

TEST(ColScope, ScopedReferencesLeaveTheBlockToTheScope) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = SmallTable(dir.path(), fs);
  ASSERT_TRUE(c);
  struct Case {
    const char* q;
    bool vectors;  // every block through the engine
  };
  const Case cases[] = {
      {"Id > 100 && Owner == \"owner1\"", true},
      {"TARGET.Id > 100 || Id < 50", false},
      {"PARENT.Id > 100 || Id < 50", false},
      {"NoSuchName == 3 || Id < 50", false},
      {"Flag && Id > 100", true},
      // An expression kept in some rows' remnants.
      {"Neg < -100 && Flag", false},
  };
  for (const Case& k : cases) {
    auto q = vm::Parse(k.q);
    ASSERT_TRUE(q) << k.q;
    auto [want, wok] = scopedCount(*c, *q, false, true);
    ASSERT_TRUE(wok) << k.q;
    auto [vn, vok] = vectorCount(*c, *q, false, vecCountOptions{true, true});
    EXPECT_EQ(vok, k.vectors) << k.q;
    if (vok) {
      EXPECT_EQ(vn, want) << k.q;
    }
    auto [n, ok] = VectorEvalCount(*c, *q);
    ASSERT_TRUE(ok) << k.q;
    EXPECT_EQ(n, want) << k.q;
    auto [sn, sok] = ColumnarEvalCount(*c, *q);
    ASSERT_TRUE(sok) << k.q;
    EXPECT_EQ(sn, want) << k.q;
  }
}

}  // namespace
}  // namespace rovel::collections
