// The saved demand file: its exact text, what a save decays, what a load
// restores and fades, and what a damaged file restores (nothing unsafe).
#include "rovel/collections/store/demand_file.h"

#include <cerrno>
#include <cmath>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/fault_fs.h"
#include "base/temp_dir.h"

namespace rovel::collections {
namespace {

constexpr std::int64_t kHour = std::int64_t{3600} * 1'000'000'000;
constexpr std::int64_t kWeek = 7 * 24 * kHour;
constexpr std::int64_t kT0 = std::int64_t{1'700'000'000} * 1'000'000'000;

// A single value per probe matters: two == probes in one record call then also count as a tuple.
vm::Probe P(std::string attr, std::string op) {
  vm::Probe p;
  p.Attr = std::move(attr);
  p.Op = std::move(op);
  p.Vals.push_back(NewIntValue(1));
  return p;
}

struct Counts {
  std::int64_t eq, rng, reads;
  bool operator==(const Counts&) const = default;
};
Counts Of(const demandTracker& d, std::string_view name) {
  auto c = d.countsFor(name);
  if (!c) return {0, 0, 0};
  return {c->eq.load(), c->rng.load(), c->reads.load()};
}
std::int64_t TupleEq(const demandTracker& d, std::string key) {
  std::int64_t got = 0;
  d.forEachTuple([&](const std::string& k, std::int64_t eq) {
    if (k == key) got = eq;
  });
  return got;
}
// The separator is built by count because a "\0" literal would convert to an empty string. The
// names must be passed in ascending order, as tupleKey sorts them.
std::string Key(std::string a, std::string b) { return a + std::string(1, '\0') + b; }

TEST(DemandFile, SnapshotText) {
  struct Case {
    const char* name;
    std::function<void(demandTracker&)> fill;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing recorded", [](demandTracker&) {},
       R"({"version":1,"saved_unix":1700000005000000000,"observed_nanos":5000000000,"total":0,"attrs":{}})"},
      {"only read, and decayed to nothing",
       [](demandTracker& d) {
         // Both spellings fold to owner and count one read each. At 0.1 the 2 reads become 0.2 and
         // Gone's count of 1 becomes 0.1; both round to 0 and the entries go, so the later pair is
         // all that is saved. The total stays 0, since reads are not part of it.
         d.recordReads({"Owner", "owner"});
         d.record({P("Gone", "==")});
         d.decay(0.1);  // both fade to nothing; Owner is read again
         d.recordReads({"Owner", "owner"});
       },
       R"({"version":1,"saved_unix":1700000005000000000,"observed_nanos":5000000000,"total":0,)"
       R"("attrs":{"owner":{"eq":0,"rng":0,"reads":2}}})"},
      {"counts and tuples in key order",
       [](demandTracker& d) {
         // The names go in as b, a and come out sorted, in the tuple too. The total of 5 counts
         // probes, 2 + 2 + 1, and the lone range probe makes no tuple.
         d.record({P("b", "=="), P("a", "==")});
         d.record({P("c", "=="), P("a", "==")});
         d.record({P("q", ">=")});
       },
       R"({"version":1,"saved_unix":1700000005000000000,"observed_nanos":5000000000,"total":5,)"
       R"("attrs":{"a":{"eq":2,"rng":0,"reads":0},"b":{"eq":1,"rng":0,"reads":0},)"
       R"("c":{"eq":1,"rng":0,"reads":0},"q":{"eq":0,"rng":1,"reads":0}},)"
       R"("tuples":[{"attrs":["a","b"],"eq":1},{"attrs":["a","c"],"eq":1}]})"},
  };
  for (const Case& c : cases) {
    demandTracker d(kT0);
    c.fill(d);
    auto text = encodeDemand(d.snapshot(kT0 + 5'000'000'000));
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
    // The window closed at the snapshot and the next one began there.
    EXPECT_EQ(d.startedUnix.load(), kT0 + 5'000'000'000) << c.name;
    auto back = decodeDemand(*text);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(encodeDemand(*back), text) << c.name;
  }
}

// A saved record restored at a given age and half-life.
TEST(DemandFile, RestoreFades) {
  struct Case {
    const char* name;
    std::int64_t age;  // load time minus save time
    std::int64_t halfLife;
    Counts wantA, wantB;
    std::int64_t wantTuple, wantTotal;
  };
  // The record holds a = 3, b = 1, a tuple of 1 and a total of 4. At factor 0.5 these are 1.5,
  // 0.5, 0.5 and 2, restored as 2, 1, 1 and 2. One hour more gives about 0.498, so 1.49 becomes 1,
  // 0.498 becomes 0 and the total of 1.99 still becomes 2. An age below zero would give a factor
  // above 1, so the counts are left as saved.
  const std::vector<Case> cases = {
      {"exactly one half-life: halves round away from zero", kWeek, kWeek, {2, 0, 0}, {1, 0, 0}, 1, 2},
      {"more than a half-life: a count of 1 fades away", kWeek + kHour, kWeek, {1, 0, 0}, {0, 0, 0}, 0, 2},
      {"saved in the future: unscaled", -kHour, kWeek, {3, 0, 0}, {1, 0, 0}, 1, 4},
      {"no half-life: unscaled", 52 * kWeek, 0, {3, 0, 0}, {1, 0, 0}, 1, 4},
      {"gone entirely", 200 * kWeek, kWeek, {0, 0, 0}, {0, 0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    persistedDemand rec;
    rec.Version = 1;
    rec.SavedUnix = kT0;
    rec.Observed = 42;
    rec.Total = 4;
    rec.Attrs["a"] = {3, 0, 0};
    rec.Attrs["b"] = {1, 0, 0};
    rec.Tuples.push_back({{"a", "b"}, 1});
    demandTracker d(kT0);
    // One probe before the restore, so a and the total must each end one above the table's values;
    // a lone probe makes no tuple.
    d.record({P("a", "==")});  // demand since the open stays
    d.restore(rec, c.halfLife, kT0 + c.age);
    Counts a = c.wantA;
    a.eq += 1;
    EXPECT_EQ(Of(d, "a"), a) << c.name;
    EXPECT_EQ(Of(d, "b"), c.wantB) << c.name;
    EXPECT_EQ(TupleEq(d, Key("a", "b")), c.wantTuple) << c.name;
    EXPECT_EQ(d.tupleCount(), c.wantTuple > 0 ? 1 : 0) << c.name;
    EXPECT_EQ(d.total(), c.wantTotal + 1) << c.name;
    // The observation time comes back unscaled.
    EXPECT_EQ(d.observedNanos.load(), 42) << c.name;
  }
}

// An attribute is taken or dropped whole: in the negative case, a loses its valid rng and reads
// because eq is -1, while b is kept. The total and each tuple are judged on their own.
TEST(DemandFile, DamagedCountsAreSkipped) {
  struct Case {
    const char* name;
    std::string text;
    Counts wantA, wantB;
    std::int64_t wantTotal, wantTuple;
  };
  const std::string head = R"({"version":1,"saved_unix":1700000000000000000,"observed_nanos":0,)";
  // 4611686018427387904 is 2^62, the largest count taken, and 4611686018427388928 is the next real
  // above it, so the two sit on either side of the limit. In the last case the pair with a zero
  // byte inside a name must go because keys join names with that byte: its key would equal that of
  // the three names a, b and c.
  const std::vector<Case> cases = {
      {"sound", head + R"("total":7,"attrs":{"a":{"eq":1,"rng":2,"reads":3},"b":{"eq":5,"rng":0,"reads":0}},)"
                       R"("tuples":[{"attrs":["a","b"],"eq":4}]})",
       {1, 2, 3}, {5, 0, 0}, 7, 4},
      {"negative", head + R"("total":-7,"attrs":{"a":{"eq":-1,"rng":2,"reads":3},"b":{"eq":5,"rng":0,"reads":0}},)"
                          R"("tuples":[{"attrs":["a","b"],"eq":-4}]})",
       {0, 0, 0}, {5, 0, 0}, 0, 0},
      {"huge", head + R"("total":1e308,"attrs":{"a":{"eq":1,"rng":1.7e308,"reads":3},"b":{"eq":5,"rng":0,"reads":0}},)"
                      R"("tuples":[{"attrs":["a","b"],"eq":-1e300}]})",
       {0, 0, 0}, {5, 0, 0}, 0, 0},
      {"above 2^62", head + R"("total":9.3e18,"attrs":{"a":{"eq":1,"rng":2,"reads":18446744073709551615},)"
                            R"("b":{"eq":4611686018427387904,"rng":0,"reads":0}},)"
                            R"("tuples":[{"attrs":["a","b"],"eq":4611686018427388928}]})",
       {0, 0, 0}, {4611686018427387904, 0, 0}, 0, 0},
      {"one name, nine names, a name repeated, a zero byte",
       head + R"("total":1,"attrs":{},"tuples":[{"attrs":["a"],"eq":1},)"
              R"({"attrs":["a","b","c","d","e","f","g","h","i"],"eq":1},{"attrs":["a","a"],"eq":1},)"
              R"({"attrs":["a","b\u0000c"],"eq":1}]})",
       {0, 0, 0}, {0, 0, 0}, 1, 0},
  };
  for (const Case& c : cases) {
    auto rec = decodeDemand(c.text);
    ASSERT_TRUE(rec) << c.name;
    demandTracker d(kT0);
    d.restore(*rec, 0, kT0);
    EXPECT_EQ(Of(d, "a"), c.wantA) << c.name;
    EXPECT_EQ(Of(d, "b"), c.wantB) << c.name;
    EXPECT_EQ(d.total(), c.wantTotal) << c.name;
    EXPECT_EQ(TupleEq(d, Key("a", "b")), c.wantTuple) << c.name;
    EXPECT_EQ(d.tupleCount(), c.wantTuple > 0 ? 1 : 0) << c.name;
  }
  // The JSON reader refuses a number past the range of a real; a record made
  // otherwise may still hold one.
  EXPECT_FALSE(decodeDemand(R"({"version":1,"saved_unix":1,"total":1e999,"attrs":{}})"));
  persistedDemand rec;
  rec.Version = 1;
  rec.SavedUnix = kT0;
  rec.Total = INFINITY;
  rec.Attrs["a"] = {1, NAN, 1};
  rec.Attrs["b"] = {-INFINITY, 0, 0};
  rec.Attrs["c"] = {2, 0, 0};
  rec.Tuples.push_back({{"a", "b"}, NAN});
  demandTracker d(kT0);
  // Loaded at its own save time, so the factor is 1 and c's 2 comes through unchanged next to the
  // dropped entries.
  d.restore(rec, kWeek, kT0);
  EXPECT_EQ(Of(d, "a"), (Counts{0, 0, 0}));
  EXPECT_EQ(Of(d, "b"), (Counts{0, 0, 0}));
  EXPECT_EQ(Of(d, "c"), (Counts{2, 0, 0}));
  EXPECT_EQ(d.total(), 0);
  EXPECT_EQ(d.tupleCount(), 0);
  EXPECT_FALSE(encodeDemand(rec));
}

TEST(DemandFile, DecodeShapes) {
  const std::string head = R"({"version":1,"saved_unix":5,"observed_nanos":0,"total":0,)";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // In the nulls case version is first 1 and then null, and the 1 stays. The empty object has the
  // right shape, though loadDemandFile would not use it. 9223372036854775808 is 2^63, one past the
  // signed range, which an integer field refuses while a count would take it as a real.
  const std::vector<Case> cases = {
      {"unknown keys anywhere, of any shape",
       R"({"x":[[{"y":[1,{"z":null}]}]],"version":1,"saved_unix":5,"attrs":{"a":{"eq":1,"w":{"v":[2]},"reads":1}},)"
       R"("tuples":[{"attrs":["a","b"],"more":{},"eq":1}],"tail":"t"})",
       true},
      {"nulls leave fields as they were", head + R"("attrs":null,"tuples":null,"version":null})", true},
      {"empty object", "{}", true},
      {"cut off", head + R"("attrs":{"a":{"eq":1)", false},
      {"not an object", "[1,2]", false},
      {"a real version", R"({"version":1.5,"saved_unix":5})", false},
      {"an integer field out of range", R"({"version":1,"saved_unix":9223372036854775808})", false},
      {"attrs an array", head + R"("attrs":[]})", false},
      {"a count as text", head + R"("attrs":{"a":{"eq":"1"}}})", false},
      {"tuples an object", head + R"("attrs":{},"tuples":{}})", false},
      {"a tuple name a number", head + R"("attrs":{},"tuples":[{"attrs":[1],"eq":1}]})", false},
      {"trailing bytes", head + R"("attrs":{}}x)", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeDemand(c.text).has_value(), c.ok) << c.name;
  auto rec = decodeDemand(cases[0].text);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->SavedUnix, 5);
  ASSERT_EQ(rec->Attrs.count("a"), 1u);
  // The reads key follows the unknown w object, so this shows that skipping ends at the right
  // brace and the next key is read again.
  EXPECT_EQ(rec->Attrs["a"].Reads, 1);
  ASSERT_EQ(rec->Tuples.size(), 1u);
  EXPECT_EQ(rec->Tuples[0].Attrs, (std::vector<std::string>{"a", "b"}));
}

TEST(DemandFile, NamesJsonCannotCarryAreLeftOut) {
  persistedDemand rec;
  rec.Version = 1;
  rec.SavedUnix = 1;
  rec.Attrs["ok"] = {1, 0, 0};
  rec.Attrs["bad\xff"] = {1, 0, 0};
  // C0 80 is an overlong form of U+0000. The tuple goes whole, though its other name is valid, and
  // with none left the text has no tuples key.
  rec.Tuples.push_back({{"ok", "bad\xc0\x80"}, 1});
  auto text = encodeDemand(rec);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"version":1,"saved_unix":1,"observed_nanos":0,"total":0,"attrs":{"ok":{"eq":1,"rng":0,"reads":0}}})");
  // Names with any UTF-8 text come back unchanged.
  rec.Attrs.erase("bad\xff");
  // The literal is split after \x9f because the e that follows is a hex digit and would join the
  // escape. The name has sequences of 2, 3 and 4 bytes, and a quote and a backslash that JSON must
  // escape.
  rec.Attrs["gr\xc3\xb6\xc3\x9f" "e\xe2\x82\xac\xf0\x9f\x98\x80\"\\"] = {2, 3, 4};
  rec.Tuples = {{{"ok", "\xc3\xb6"}, 1}};
  text = encodeDemand(rec);
  ASSERT_TRUE(text);
  auto back = decodeDemand(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(encodeDemand(*back), text);
  EXPECT_EQ(back->Attrs.size(), 2u);
}

// What the saving step decays: only a step of 1% or more, the whole factor
// accumulated since the last applied one.
TEST(DemandFile, SaveDecayCadence) {
  base::TempDir dir;
  demandTracker d(kT0);
  for (int i = 0; i < 100; i++) d.record({P("a", "==")});
  // Two hours of a 168-hour half-life give about 0.992, above the 0.99 limit, so neither the
  // counts nor the clock move.
  saveDemandFile(base::PosixFs(), dir.path(), d, kWeek, kT0 + 2 * kHour);
  EXPECT_EQ(Of(d, "a").eq, 100);
  EXPECT_EQ(d.lastDecayUnix.load(), kT0);
  saveDemandFile(base::PosixFs(), dir.path(), d, kWeek, kT0 + 3 * kHour);
  // The exponent spans all 3 hours from kT0, not the 1 hour since the last save, which alone would
  // give about 0.996 and not be applied. The 100 counts become 98.77, rounded to 99.
  const double f = std::pow(0.5, 3.0 / (7 * 24));
  EXPECT_EQ(Of(d, "a").eq, std::llround(100 * f));
  EXPECT_EQ(d.lastDecayUnix.load(), kT0 + 3 * kHour);
  // No half-life: never decays.
  saveDemandFile(base::PosixFs(), dir.path(), d, 0, kT0 + 100 * kWeek);
  EXPECT_EQ(Of(d, "a").eq, std::llround(100 * f));
  // A clock that never ran starts at the first save.
  d.lastDecayUnix.store(0);
  saveDemandFile(base::PosixFs(), dir.path(), d, kWeek, kT0 + 101 * kWeek);
  // Had the zero been taken as a time, the fade would have wiped out the 99.
  EXPECT_EQ(Of(d, "a").eq, std::llround(100 * f));
  EXPECT_EQ(d.lastDecayUnix.load(), kT0 + 101 * kWeek);
}

TEST(DemandFile, LoadIgnoresWhatItCannotUse) {
  base::TempDir dir;
  const std::string path = dir.Join(std::string(kDemandFile));
  const std::string good = R"({"version":1,"saved_unix":1700000000000000000,"observed_nanos":0,"total":1,"attrs":{"a":{"eq":1,"rng":0,"reads":0}}})";
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::int64_t wantEq;
  };
  // The binary text starts with a zero byte, so its length of 12 is given explicitly. The last
  // text is one byte past the size limit.
  const std::vector<Case> cases = {
      {"good", good, 1},
      {"missing", std::nullopt, 0},
      {"version 2", R"({"version":2,"saved_unix":1700000000000000000,"attrs":{"a":{"eq":1}}})", 0},
      {"saved_unix 0", R"({"version":1,"saved_unix":0,"attrs":{"a":{"eq":1}}})", 0},
      {"cut off", good.substr(0, good.size() / 2), 0},
      {"binary", std::string("\0\xff{\"version\"", 12), 0},
      {"too large", std::string(kDemandFileMax + 1, ' '), 0},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    if (c.text) {
      ASSERT_TRUE(base::WriteFileAtomic(base::PosixFs(), path, *c.text)) << c.name;
    }
    demandTracker d(kT0);
    // Cleared so that the check below shows load itself starting the clock, also when it restores
    // nothing.
    d.lastDecayUnix.store(0);
    loadDemandFile(base::PosixFs(), dir.path(), d, 0, kT0 + kHour);
    EXPECT_EQ(Of(d, "a").eq, c.wantEq) << c.name;
    EXPECT_EQ(d.lastDecayUnix.load(), kT0 + kHour) << c.name;
  }
}

// The file is replaced whole: a save that fails at any step leaves the
// previous file as it was.
TEST(DemandFile, FailedSaveKeepsThePreviousFile) {
  using Op = base::FaultFs::Op;
  base::TempDir dir;
  const std::string path = dir.Join(std::string(kDemandFile));
  for (Op op : {Op::kOpen, Op::kWrite, Op::kFsync, Op::kRename, Op::kSyncDir}) {
    base::FaultFs fs(base::PosixFs());
    // A new tracker, and a first save with no fault, give each failing step its own previous file
    // to keep.
    demandTracker d(kT0);
    d.record({P("a", "==")});
    saveDemandFile(fs, dir.path(), d, 0, kT0 + 1);
    auto before = base::ReadSmallFile(base::PosixFs(), path);
    ASSERT_TRUE(before);
    // The second save would hold eq 6 in place of 1 and a later save time, so a replaced file
    // cannot match the first.
    for (int i = 0; i < 5; i++) d.record({P("a", "==")});
    fs.FailCalls(op, ENOSPC);
    saveDemandFile(fs, dir.path(), d, 0, kT0 + 2);
    fs.Heal();
    auto after = base::ReadSmallFile(base::PosixFs(), path);
    ASSERT_TRUE(after);
    // A failed directory sync comes after the rename: the new file is in place.
    if (op == Op::kSyncDir) {
      EXPECT_NE(*after, *before);
    } else {
      EXPECT_EQ(*after, *before) << static_cast<int>(op);
    }
    // Whichever of the two files is left, it must be whole.
    ASSERT_TRUE(decodeDemand(*after));
  }
}

}  // namespace
}  // namespace rovel::collections
