// The engine against a plain nested-loop join over generated tables: every
// generated spec must give the reference's rows in the reference's order, read
// narrowed and read whole.
#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "rovel/db/join/join.h"
#include "rovel/db/archive.h"
#include "rovel/db/join/join_test_util.h"

namespace rovel::db {
namespace {

constexpr int kTables = 5;

std::string keyLiteral(std::mt19937& rng) {
  static const char* forms[] = {"0", "1", "2", "3", "1.0", "2.5", "3.0", "true", "false",
                                "\"ab\"", "\"Ab\"", "\"AB\"", "\"cd\"", "{ 1 }", "undefined"};
  // Strings in letter cases across several words of the key, past the probe
  // slot's inline bytes and past the stack key's buffer, and letters past
  // ASCII that the key lowers to an ASCII one while == does not fold them:
  // the Kelvin sign (k) and the dotted capital I (i); the long s and the
  // dotless i lower to themselves and meet nothing else. An index lookup,
  // which compares as == does, must still meet all of them; the last two
  // have more spellings than a lookup asks for.
  static const char* strings[] = {
      "\"Node0001.Example.Org\"", "\"NODE0001.EXAMPLE.ORG\"", "\"node0001.example.org\"",
      "\"node0001.example.org.and.a.longer.tail\"", "\"NODE0001.EXAMPLE.ORG.AND.A.LONGER.TAIL\"",
      "\"node0001.example.org.and.a.longer.tail.past.the.stack.buffer.of.the.key\"",
      "\"Node0001.Example.Org.And.A.Longer.Tail.Past.The.Stack.Buffer.Of.The.Key\"",
      "\"kb\"", "\"KB\"", "\"\xe2\x84\xaa" "b\"", "\"id\"", "\"ID\"", "\"\xc4\xb0" "d\"", "\"\xc4\xb1" "d\"",
      "\"sb\"", "\"\xc5\xbf" "b\"", "\"kikikik\"", "\"KiK\xc4\xb0\xe2\x84\xaaIk\""};
  if (rng() % 3 == 0) return strings[rng() % std::size(strings)];
  return forms[rng() % std::size(forms)];
}

std::vector<std::string> genTable(std::mt19937& rng, int t) {
  std::vector<std::string> recs;
  const int n = 4 + static_cast<int>(rng() % 7);
  for (int i = 0; i < n; ++i) {
    std::string r = fmt::format("[ id = {}; v = {}", t * 100 + i, rng() % 10);
    const std::string k = keyLiteral(rng);
    if (k != "undefined") r += "; k = " + k;
    if (rng() % 4 != 0) r += fmt::format("; k2 = {}", rng() % 3);
    if (rng() % 2) r += fmt::format("; s = \"{}\"", rng() % 2 ? "Ab" : "x");
    recs.push_back(r + " ]");
  }
  return recs;
}

// A spec over the generated tables that the compiler accepts: conditions read
// only sides already folded in, and never the side of a semi or anti step.
JoinSpec genSpec(std::mt19937& rng) {
  static const char* names[] = {"a", "B", "c", "D", "e"};
  const int sides = 2 + static_cast<int>(rng() % 4);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto mkSide = [&](int i, bool carried) {
    JoinSide s = side(fmt::format("t{}", pick(kTables)), names[i]);
    if (pick(3) == 0) s.Constraint = "v > 2";
    if (carried) {
      switch (pick(4)) {
        case 0: s.Project = std::vector<std::string>{}; break;
        case 1: s.Project = std::vector<std::string>{"v", "ID", "missing", "K"}; break;
        default: break;
      }
    }
    return s;
  };
  std::vector<int> carried = {0};  // sides whose attributes are in the row
  JoinSpec spec;
  spec.Left = mkSide(0, true);
  auto lower = [](std::string a) { return ast::LowerName(a); };
  for (int i = 0; i + 1 < sides; ++i) {
    const int s = i + 1;
    JoinStep st;
    st.Kind = static_cast<JoinKind>(pick(5));
    st.Side = mkSide(s, carriesSide(st.Kind));
    const std::string me = lower(names[s]);
    const int eqs = st.Kind == JoinCross ? 0 : (pick(5) == 0 ? 0 : 1 + pick(2));
    for (int j = 0; j < eqs; ++j) {
      const std::string attr = j == 0 ? "k" : "k2";
      const int from = carried[static_cast<size_t>(pick(static_cast<int>(carried.size())))];
      std::string left = lower(names[from]) + "." + attr;
      if (s == 1 && pick(2) == 0) left = attr;        // a bare name reads side 0
      if (s == 1 && pick(5) == 0) left = "(MY." + attr + ")";
      st.Equi.push_back({left, attr});
    }
    if (pick(3) == 0 || (eqs == 0 && st.Kind != JoinCross && pick(2) == 0)) {
      const int from = carried[static_cast<size_t>(pick(static_cast<int>(carried.size())))];
      st.Cond.push_back(fmt::format("{}.v <= {}.v + 3", me, lower(names[from])));
    }
    // Bands: windows on v or on k (whose values are of every kind), bounds
    // over a side already joined, now and then one end only or two bands.
    if (st.Kind != JoinCross && pick(3) == 0) {
      const int nb = 1 + (pick(4) == 0 ? 1 : 0);
      for (int b = 0; b < nb; ++b) {
        const int from = carried[static_cast<size_t>(pick(static_cast<int>(carried.size())))];
        const std::string src = s == 1 && pick(2) == 0 ? "" : lower(names[from]) + ".";
        JoinBand band;
        band.Attr = pick(3) == 0 ? "k" : "v";
        const int ends = pick(4);
        if (ends != 1) band.Lo = fmt::format("{}v - {}", src, pick(3));
        if (ends != 2) band.Hi = pick(5) == 0 ? src + "k" : fmt::format("{}v + {}", src, pick(3));
        band.LoOpen = pick(2) == 0;
        band.HiOpen = pick(2) == 0;
        st.Band.push_back(std::move(band));
      }
    }
    if (carriesSide(st.Kind)) carried.push_back(s);
    spec.Steps.push_back(std::move(st));
  }
  if (pick(3) == 0) {
    const int from = carried[static_cast<size_t>(pick(static_cast<int>(carried.size())))];
    spec.Post.push_back(fmt::format("{0}.id is undefined || {0}.v != 4", lower(names[from])));
  }
  // The two-table spelling now and then.
  if (spec.Steps.size() == 1 && pick(2) == 0) {
    JoinStep st = std::move(spec.Steps[0]);
    spec.Steps.clear();
    spec.Kind = st.Kind;
    spec.Right = st.Side;
    spec.Cond = st.Cond;
    spec.Equi = st.Equi;
    spec.Band = st.Band;
  }
  return spec;
}

// ---- the reference ----

struct reference {
  JoinChain ch;
  std::vector<std::vector<RovelPtr>> rows;
  std::vector<std::string> out;

  RovelPtr recordRow(const std::vector<RovelPtr>& slots) const {
    auto r = Rovel::New();
    for (size_t k = 0; k < slots.size(); ++k) {
      if (slots[k]) r->InsertAttrRovel(ch.sides[k].Alias, slots[k].get());
    }
    return r;
  }
  static bool allTrue(const std::vector<std::string>& terms, const RovelPtr& rec) {
    for (const auto& t : terms) {
      auto e = parser::ParseExpr(t);
      if (!e) return false;
      Value v = rec->EvaluateExpr(*e);
      if (!v.IsBool() || v.intVal == 0) return false;
    }
    return true;
  }
  bool matches(const JoinStep& st, std::vector<RovelPtr>& slots, size_t s) const {
    for (const auto& eq : st.Equi) {
      auto le = parser::ParseExpr(eq.Left);
      auto re = parser::ParseExpr(eq.Right);
      if (!le || !re) return false;
      const bool aliased = eq.Left.find('.') != std::string::npos && eq.Left.find("MY.") == std::string::npos;
      std::vector<RovelPtr> before(slots.begin(), slots.begin() + static_cast<long>(s));
      Value lv = aliased ? recordRow(before)->EvaluateExpr(*le) : slots[0]->EvaluateExpr(*le);
      Value rv = slots[s]->EvaluateExpr(*re);
      if (!keyEqual(lv, rv)) return false;
    }
    for (const auto& b : st.Band) {
      double v = 0;
      if (!number(slots[s]->EvaluateAttr(b.Attr), v)) return false;
      std::vector<RovelPtr> before(slots.begin(), slots.begin() + static_cast<long>(s));
      for (int end = 0; end < 2; ++end) {
        const std::string& text = end == 0 ? b.Lo : b.Hi;
        if (text.empty()) continue;
        auto e = parser::ParseExpr(text);
        if (!e) return false;
        const bool aliased = text.find('.') != std::string::npos;
        double bound = 0;
        if (!number(aliased ? recordRow(before)->EvaluateExpr(*e) : slots[0]->EvaluateExpr(*e), bound)) return false;
        if (end == 0 && (v < bound || (b.LoOpen && v == bound))) return false;
        if (end == 1 && (v > bound || (b.HiOpen && v == bound))) return false;
      }
    }
    return allTrue(st.Cond, recordRow(slots));
  }
  static bool number(const Value& x, double& out) {
    if (x.IsBool() || x.IsInteger()) {
      out = static_cast<double>(x.intVal);
      return true;
    }
    if (x.IsReal() && !std::isnan(x.AsReal())) {
      out = x.AsReal();
      return true;
    }
    return false;
  }
  std::string render(const std::vector<RovelPtr>& slots) const {
    std::string line;
    for (size_t k = 0; k < slots.size(); ++k) {
      if (!slots[k]) continue;
      std::string body;
      const auto& p = ch.sides[k].Project;
      if (!p) {
        // As a consumer sees it: the record nested as a value.
        auto holder = Rovel::New();
        holder->InsertAttrRovel("r", slots[k].get());
        body = recordText(*holder->EvaluateAttr("r").rovel());
      } else {
        for (const auto& n : *p) {
          if (!slots[k]->lookupInternal(n)) continue;
          if (!body.empty()) body += ',';
          body += n + "=" + slots[k]->EvaluateAttr(n).String();
        }
      }
      if (!line.empty()) line += ' ';
      line += ch.sides[k].Alias + "{" + body + "}";
    }
    return line;
  }
  // Reads every side (a mutable table or an archive table) and joins them.
  bool run(Catalog& cat, const JoinSpec& spec, const JoinChain& chained) {
    ch = chained;
    for (const auto& sd : ch.sides) {
      const std::string cons = sd.Constraint.empty() ? "true" : sd.Constraint;
      std::vector<RovelPtr> rs;
      auto keep = [&](const ast::RovelPtr& r) {
        rs.push_back(Rovel::FromAST(r));
        return true;
      };
      if (auto [db, ok] = cat.Table(sd.Table); ok) {
        auto q = db->Query(cons);
        if (!q) return false;
        (*q)(keep);
      } else if (auto [a, aok] = cat.ArchiveTable(sd.Table); aok) {
        auto q = a->Query(cons);
        if (!q) return false;
        (*q)(keep);
      } else {
        return false;
      }
      rows.push_back(std::move(rs));
    }
    std::vector<RovelPtr> slots(ch.sides.size());
    for (const auto& r0 : rows[0]) {
      slots[0] = r0;
      walk(spec, slots, 0);
    }
    return true;
  }
  void walk(const JoinSpec& spec, std::vector<RovelPtr>& slots, size_t d) {
    if (d == ch.steps.size()) {
      if (allTrue(spec.Post, recordRow(slots))) out.push_back(render(slots));
      return;
    }
    const JoinStep& st = ch.steps[d];
    const size_t s = d + 1;
    bool found = false;
    for (const auto& cand : rows[s]) {
      slots[s] = cand;
      if (!matches(st, slots, s)) continue;
      found = true;
      if (!carriesSide(st.Kind)) break;
      walk(spec, slots, d + 1);
    }
    slots[s] = nullptr;
    if ((st.Kind == JoinSemi && found) || (st.Kind == JoinAnti && !found) || (st.Kind == JoinLeft && !found)) {
      walk(spec, slots, d + 1);
    }
  }
};

struct JoinDifferential : JoinCatalog {};

TEST_F(JoinDifferential, MatchesANestedLoopReference) {
  std::mt19937 rng(84);
  for (int t = 0; t < kTables; ++t) table(fmt::format("t{}", t), genTable(rng, t));
  int nonEmpty = 0;
  int bandedCases = 0;
  for (int c = 0; c < 300; ++c) {
    JoinSpec spec = genSpec(rng);
    auto ch = chain(spec);
    ASSERT_TRUE(ch);
    reference ref;
    ASSERT_TRUE(ref.run(*cat, spec, *ch));
    auto narrowed = run(spec);
    ASSERT_EQ(narrowed.err, "") << "case " << c;
    EXPECT_TRUE(narrowed.end.Complete()) << "case " << c;
    auto whole = run(spec, {}, nullptr, true);
    // A windowed step gives its rows by band value, ties in no fixed order:
    // those joins compare as sets of rows.
    bool banded = false;
    for (const auto& st : ch->steps) banded = banded || !st.Band.empty();
    if (banded) {
      ++bandedCases;
      for (auto* rows : {&narrowed.rows, &whole.rows, &ref.out}) std::sort(rows->begin(), rows->end());
    }
    EXPECT_EQ(narrowed.rows, ref.out) << "case " << c;
    EXPECT_EQ(whole.rows, narrowed.rows) << "case " << c << " (whole reads)";
    // The probe index with its hashes narrowed: every key on one chain and
    // one tag, on one chain with tags apart, spread with one tag, and a few
    // of each, so that probes pass keys of every kind that share their tag.
    for (const uint64_t mask : {uint64_t{0}, uint64_t{0xffffffff00000000}, uint64_t{0xffffffff},
                                uint64_t{0x0000000300000003}}) {
      tuning.indexHashMask = mask;
      auto forced = run(spec);
      tuning.indexHashMask = ~uint64_t{0};
      if (banded) std::sort(forced.rows.begin(), forced.rows.end());
      EXPECT_EQ(forced.rows, ref.out) << "case " << c << " (hash mask " << std::hex << mask << ")";
    }
    if (!ref.out.empty()) ++nonEmpty;
  }
  // The generator must produce joins that find rows, or the test proves little.
  EXPECT_GT(nonEmpty, 150);
  EXPECT_GT(bandedCases, 40);
}

}  // namespace
}  // namespace rovel::db

namespace rovel::db {
namespace {

// Outer-driven batches against the same nested-loop reference and against
// the hashed run: an indexed archive too large to hash whole, joined on one
// key of every kind (integers, reals, booleans, strings in several cases,
// lists, missing) from archives read in a fixed order (so that the build side
// stays as written).
TEST_F(JoinDifferential, OuterDrivenMatchesTheReference) {
  std::mt19937 rng(111);
  ArchiveConfig cfg;
  cfg.SegmentSize = 16384;
  cfg.ValueAttrs = {"k"};
  auto inner = cat->CreateArchiveTable("inner", cfg);
  ASSERT_TRUE(inner);
  std::vector<std::string> innerRecs;
  for (int i = 0; i < 400; ++i) {
    std::string r = fmt::format("[ id = {}; v = {}", i, rng() % 10);
    const std::string k = keyLiteral(rng);
    if (k != "undefined") r += "; k = " + k;
    innerRecs.push_back(r + " ]");
    ASSERT_TRUE((*inner)->Append(parseRec(innerRecs.back())));
  }
  (void)(*inner)->store().Reindex();
  for (int t = 0; t < kTables; ++t) {
    auto recs = genTable(rng, t);
    // Some outer sides longer than one batch.
    if (t == 0) {
      for (int i = 0; i < 150; ++i) recs.push_back(fmt::format("[ id = {}; v = {}; k = {} ]", 900 + i, i % 10, keyLiteral(rng)));
    }
    archive(fmt::format("o{}", t), recs);
  }
  const JoinLimits lim{399};
  int driven = 0, nonEmpty = 0;
  for (int c = 0; c < 60; ++c) {
    JoinSpec spec;
    const JoinKind kinds[] = {JoinInner, JoinLeft, JoinSemi, JoinAnti};
    spec.Kind = kinds[rng() % 4];
    spec.Left = side(fmt::format("o{}", rng() % kTables), "a");
    spec.Right = side("inner", "b");
    if (rng() % 3 == 0) spec.Right.Constraint = "v > 2";
    spec.Equi = {{rng() % 2 ? "k" : "(MY.k)", "k"}};
    if (rng() % 3 == 0) spec.Band = {{"v", "a.v - 3", "a.v + 3", false, rng() % 2 == 0}};
    if (rng() % 4 == 0) spec.Cond = {"b.id % 2 == 0"};
    auto ch = chain(spec);
    ASSERT_TRUE(ch);
    reference ref;
    ASSERT_TRUE(ref.run(*cat, spec, *ch));
    JoinStats st;
    auto got = run(spec, lim, &st);
    ASSERT_EQ(got.err, "") << "case " << c;
    EXPECT_TRUE(got.end.Complete()) << "case " << c << ": " << (got.end.Err ? got.end.Err->message() : "");
    tuning = {false, false};
    auto plain = run(spec);
    tuning = {};
    EXPECT_EQ(got.rows, ref.out) << "case " << c;
    EXPECT_EQ(plain.rows, ref.out) << "case " << c << " (hashed)";
    if (st.OuterDrivenBatches > 0) ++driven;
    if (!ref.out.empty()) ++nonEmpty;
  }
  // Every JoinSpec here is one the plan takes (a left join's kind stays 1).
  EXPECT_EQ(driven, 60);
  EXPECT_GT(nonEmpty, 40);
}

}  // namespace
}  // namespace rovel::db
