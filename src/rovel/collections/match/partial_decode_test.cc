/*
 * Checks that matching against records decoded only in part gives the same rows as decoding them
 * in full. Records go in through Put with chosen match roots, come back as raw bytes from Encoded,
 * and are examined at three levels: the names the closure walk finds, the hot table and closed
 * flag the encoder writes, and the partial record hotClosureMatch builds. The last test runs whole
 * match passes through Serial and compares them with Reference. The closed flag links the levels,
 * since hotClosureMatch turns down a record written without it.
 */
#include "rovel/collections/match/partial_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/hot_closure.h"
#include "rovel/collections/match/match_candidate.h"
#include "rovel/collections/testing/match_test_util.h"
#include "rovel/collections/match/matchmaking.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/match.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/test_deep.h"

namespace rovel::collections {
namespace {

using namespace matchtest;

// A refused configuration becomes a recorded failure and a null return, since EXPECT_TRUE does not
// leave the function. The streamed message is evaluated only on failure, so error() is not touched
// on a good result.
std::unique_ptr<Collection> Store(NameList roots, NameList hot = {}, int shards = 1) {
  Options o;
  o.Shards = shards;
  o.MatchRoots = std::move(roots);
  o.HotAttrs = std::move(hot);
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// The lower-cased names in a record's hot table, sorted.
std::vector<std::string> HotNames(const Collection& c, std::string_view rec) {
  std::vector<std::string> out;
  (void)wire::Ad(rec).ForEachHot([&](std::uint32_t id, std::string_view) {
    // Hot entries carry intern ids, so rec must have been encoded by c for its table to give the
    // right names.
    out.push_back(ast::LowerName(c.internTable().Name(id).first));
    return true;
  });
  std::sort(out.begin(), out.end());
  return out;
}

// The names an expression reads in a record's frame, each selection's name after
// those of the record it selects from, for a chain of selections of any length.
TEST(HotClosureTest, SlotRefsOfDeepSelections) {
  // Names read from the other side of the match get a "job:" prefix, so one list shows both the
  // order of the reads and the frame of each.
  auto refs = [](std::string_view text) {
    auto e = parser::ParseExpr(text);
    EXPECT_TRUE(e) << text.substr(0, 40);
    std::vector<std::string> out;
    walkSlotRefs(e ? e->get() : nullptr,
                 [&](std::string_view name, bool toJob) { out.push_back((toJob ? "job:" : "") + std::string(name)); });
    return out;
  };
  EXPECT_EQ(refs("TARGET.m.x"), (std::vector<std::string>{"job:m", "x"}));
  // PARENT.p adds no name at all. The list is sorted because the order in which the operands of +
  // are walked is not what is checked here.
  auto all = refs("TARGET.m.x + PARENT.p + y");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"job:m", "x", "y"}));
  // One name for each of the 100000 selections plus the innermost r makes 100001. The ASSERT on
  // the size also keeps front and back from reading an empty vector.
  const auto deep = refs(deep::Selects(100000, "TARGET.r"));
  ASSERT_EQ(deep.size(), 100001u);
  EXPECT_EQ(deep.front(), "job:r");
  EXPECT_EQ(deep.back(), "a");
}

TEST(HotClosureTest, ClosureFollowsReferencesFromTheRoots) {
  // Requirements reads Mem and Y, and Mem reads Base, which is found although it is spelled
  // "base". TARGET.X belongs to the other record, so x stays out, and nothing on the path from
  // Requirements leads to Rank, Mips or Other.
  auto t = Tree("[ Requirements = Mem > 2 && TARGET.X > Y; Mem = Base; base = 3; Y = 1; "
                "Rank = Mips; Mips = 5; Other = 7 ]");
  auto [names, complete] = astClosure(*t, {"Requirements"});
  EXPECT_EQ(names, (std::vector<std::string>{"requirements", "y", "mem", "base"}));
  EXPECT_TRUE(complete);
  // A root the record lacks adds nothing and leaves the closure complete.
  std::tie(names, complete) = astClosure(*t, {"Missing", "RANK"});
  EXPECT_EQ(names, (std::vector<std::string>{"rank", "mips"}));
  EXPECT_TRUE(complete);
  // The reads of a textmatchall call cannot be listed, so the walk still returns the names it
  // found but reports the closure as incomplete.
  auto whole = Tree("[ Requirements = A; A = textmatchall(\"x\") ]");
  std::tie(names, complete) = astClosure(*whole, {"Requirements"});
  EXPECT_EQ(names, (std::vector<std::string>{"requirements", "a"}));
  EXPECT_FALSE(complete);
}

TEST(HotClosureTest, EncoderWritesTheClosureHotAndFlagsItClosed) {
  auto st = Store({"Requirements", "Rank"});
  ASSERT_TRUE(st);

  ASSERT_TRUE(st->Put("a", Tree("[ Requirements = Mem > 2; Mem = Base; Base = 3; Other = 1 ]")));
  ASSERT_TRUE(st->Put("b", Tree("[ Name = \"none\"; Other = 1 ]")));
  ASSERT_TRUE(st->Put("c", Tree("[ Requirements = A; A = textmatchall(\"x\") ]")));
  // Encoded promises no order here, so each record is keyed by its number of hot names, or "none"
  // without Requirements: a has requirements, mem and base and becomes "3", c becomes "2", b
  // becomes "none".
  std::map<std::string, std::string> byName;
  for (const std::string& rec : Encoded(*st)) {
    auto tree = st->decodeWire(rec);
    ASSERT_TRUE(tree);
    byName[Rovel::FromAST(*tree)->Lookup("Requirements") ? std::to_string(HotNames(*st, rec).size())
                                                          : "none"] = rec;
  }
  // Three distinct keys mean that no record overwrote another in the map.
  ASSERT_EQ(byName.size(), 3u);
  const std::string& a = byName["3"];
  EXPECT_TRUE(wire::Ad(a).HotClosureComplete());
  EXPECT_EQ(HotNames(*st, a), (std::vector<std::string>{"base", "mem", "requirements"}));
  // The roots are held lower-cased; the record keeps its own spelling.
  auto back = st->decodeWire(a);
  ASSERT_TRUE(back);
  // Other is outside the closure yet comes back, because decodeWire restores the whole record and
  // not just its hot part.
  EXPECT_EQ(AttrNames(Rovel::FromAST(*back)),
            (std::vector<std::string>{"Base", "Mem", "Other", "Requirements"}));
  // With neither root present there is no closure to write, so the record has no hot names and no
  // closed flag.
  EXPECT_FALSE(wire::Ad(byName["none"]).HotClosureComplete());
  EXPECT_TRUE(HotNames(*st, byName["none"]).empty());
  // An incomplete closure is still written hot, but without the flag, so a reader cannot take the
  // hot names for everything a match needs.
  EXPECT_FALSE(wire::Ad(byName["2"]).HotClosureComplete());
  EXPECT_EQ(HotNames(*st, byName["2"]), (std::vector<std::string>{"a", "requirements"}));
}

TEST(HotClosureTest, EncoderKeepsTheTablesHotSet) {
  // Cpus is configured hot but is not reached from Requirements; the hot table must hold the union
  // of both sets.
  auto st = Store({"Requirements"}, {"Cpus"});
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Put("a", Tree("[ Requirements = true; Cpus = 4; Disk = 9 ]")));
  const auto recs = Encoded(*st);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(wire::Ad(recs[0]).HotClosureComplete());
  EXPECT_EQ(HotNames(*st, recs[0]), (std::vector<std::string>{"cpus", "requirements"}));
  // A record without any root falls back to the collection's own hot set and is not closed.
  auto one = hotSetForEncode(*st, *Tree("[ Cpus = 1 ]"));
  EXPECT_FALSE(one.closed);
  EXPECT_EQ(one.ids, st->hotSet());
}

TEST(HotClosureTest, PartialRecordHoldsWhatTheMatchReads) {
  auto st = Store({"Requirements"});
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Put("a", Tree(Wide(0, "Requirements = TARGET.NeedsGPU; HasGPU = true; "
                                       "Cuda = 12; Mips = Base * 2; Base = 700; Disk = 5"))));
  const auto recs = Encoded(*st);
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_TRUE(wire::Ad(recs[0]).HotClosureComplete());
  // Through NeedsGPU the request reads HasGPU and Cuda, and through Rank it reads Mips, which
  // needs Base. Together with the root Requirements these are the five names expected below; Disk
  // is read by neither side and must be absent.
  auto job = Ad("[ NeedsGPU = TARGET.HasGPU && TARGET.Cuda > 10; Requirements = true; "
                "Rank = TARGET.Mips ]");
  jobPlan plan = compileJobSide(*st, *job);
  auto w = newMatchWorker(job, *st, plan, true);
  auto p = hotClosureMatch(recs[0], *w);
  ASSERT_TRUE(p);
  EXPECT_EQ(AttrNames(p),
            (std::vector<std::string>{"Base", "Cuda", "HasGPU", "Mips", "Requirements"}));

  // topUpJobAttr of a request attribute that reads nothing of the resource,
  // and of one whose reads cannot be listed.
  auto q = Rovel::New();
  // True with nothing added: the attribute was handled, and it needed nothing from the record.
  EXPECT_TRUE(topUpJobAttr(recs[0], *q, *w, "Requirements"));
  EXPECT_TRUE(AttrNames(q).empty());
  // The text inside eval hides the read of Disk, so topUpJobAttr has to return false instead of
  // leaving a partial record that lacks it.
  auto opaqueJob = Ad("[ W = eval(\"TARGET.Disk\"); Requirements = W; Rank = 1 ]");
  jobPlan op = compileJobSide(*st, *opaqueJob);
  auto ow = newMatchWorker(opaqueJob, *st, op, true);
  auto r = Rovel::New();
  // No hotClosureMatch call has run on ow, so the test empties this state itself before calling
  // topUpJobAttr directly.
  ow->hotPresent.clear();
  ow->hotWalked.clear();
  EXPECT_FALSE(topUpJobAttr(recs[0], *r, *ow, "w"));

  // A record written without the closed flag is left to closureDecode.
  auto plain = Store({});
  ASSERT_TRUE(plain->Put("a", Tree(Wide(0, "Requirements = true"))));
  auto w2 = newMatchWorker(job, *plain, plan, true);
  EXPECT_FALSE(hotClosureMatch(Encoded(*plain)[0], *w2));
}

// Compiles the request, collects its matches over the collection and ranks them. A limit of 0
// keeps every row, and taskMatches is told only whether a limit exists, while rankMatches applies
// the number.
std::vector<Row> Serial(const Collection& c, std::string_view job, std::int64_t limit) {
  auto j = Ad(job);
  jobPlan plan = compileJobSide(c, *j);
  auto s = taskMatches(c, j, plan, limit > 0, false);
  return Rows(rankMatches(s, c, limit));
}

// Wide resources whose Requirements and ranks reach attributes through
// references, the request's target-dependent attributes and unscoped names
// the request lacks.
std::string WideResource(int i) {
  // The attributes cycle with different periods, so the seven Requirements forms meet varied
  // values. For i = 10, HasGPU is false, Base 1, Bonus 1, Mips 101 and Disk 10, and case 3
  // applies: Disk >= WantDisk fails for a request wanting 30 and holds for one wanting 0.
  std::string e = "HasGPU = " + std::string(i % 2 ? "true" : "false") +
                  "; Base = " + std::to_string(i % 9) + "; Mips = Base * 100 + Bonus; Bonus = " +
                  std::to_string(i % 3) + "; Disk = Base * 10";
  switch (i % 7) {
    case 0: e += "; Requirements = TARGET.NeedsGPU"; break;
    // The read of Base is hidden in a string, so the closure of these records cannot be complete.
    case 1: e += "; Requirements = eval(\"Base > 3\")"; break;
    case 2: e += "; Requirements = Base > 2 && TARGET.Owner == \"alice\""; break;
    case 3: e += "; Requirements = MY.Disk >= TARGET.WantDisk"; break;
    case 4: e += "; Requirements = Owner == \"alice\" || Base == 0"; break;  // Owner from the request
    // Depending on the request, Fits reads Disk directly, goes through NeedsGPU, is an eval, or is
    // not defined at all.
    case 5: e += "; Requirements = TARGET.Fits"; break;
    default: e += "; Requirements = true"; break;
  }
  return Wide(i, e);
}

TEST(HotClosureTest, PartialDecodeMatchesTheFullDecode) {
  struct storeCase {
    const char* name;
    NameList roots, hot;
  };
  // With Mips as the only root the closure holds Mips, Base and Bonus but not Requirements, which
  // a match still has to evaluate.
  const storeCase stores[] = {
      {"no roots", {}, {}},
      {"requirements root", {"Requirements"}, {}},
      {"hot attributes outside the closure", {"Requirements"}, {"Mips", "Disk"}},
      {"rank root only", {"Mips"}, {"Base"}},
  };
  const char* jobs[] = {
      "[ Owner = \"alice\"; NeedsGPU = TARGET.HasGPU; WantDisk = 30; Fits = TARGET.Disk > 20; "
      "Requirements = TARGET.Base >= 1; Rank = TARGET.Mips ]",
      "[ Owner = \"bob\"; NeedsGPU = true; WantDisk = 0; Requirements = true; "
      "Rank = TARGET.Mips + MY.WantDisk ]",
      "[ Owner = \"alice\"; NeedsGPU = TARGET.Disk > 40 && TARGET.HasGPU; WantDisk = 10; "
      "Fits = NeedsGPU; Requirements = TARGET.Mips > 100; Rank = Disk ]",
      "[ Owner = \"carol\"; Requirements = true; Rank = TARGET.Bonus * 1.5 ]",
      "[ Requirements = true; Fits = eval(\"true\"); Rank = TARGET.Disk ]",
  };
  for (const storeCase& sc : stores) {
    SCOPED_TRACE(sc.name);
    // Three shards make the ranking merge rows from several sources.
    auto st = Store(sc.roots, sc.hot, 3);
    ASSERT_TRUE(st);
    for (int i = 0; i < 70; i++) {
      ASSERT_TRUE(st->Put("k" + std::to_string(i), Tree(WideResource(i))));
    }
    for (const char* job : jobs) {
      SCOPED_TRACE(job);
      const auto full = Serial(*st, job, 0);
      EXPECT_EQ(full, Reference(*st, job, 0, false));
      for (std::int64_t limit : {1, 7, 200}) {
        // A limited pass must return exactly the first rows of the unlimited one. Mips has only
        // nine distinct values over 70 records, so ties are common and have to break the same way
        // with and without a limit.
        auto want = full;
        // Only shortened, since resizing up to 200 would pad the expectation with empty rows.
        if (static_cast<std::size_t>(limit) < want.size()) want.resize(limit);
        EXPECT_EQ(Serial(*st, job, limit), want) << "limit " << limit;
      }
    }
  }
}

}  // namespace
}  // namespace rovel::collections
