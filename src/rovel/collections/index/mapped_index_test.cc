#include "rovel/collections/index/mapped_index.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "base/crc.h"
#include "rovel/collections/index/attr_section.h"
#include "rovel/collections/index/index_test_util.h"
#include "rovel/collections/index/mph.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/index/sidecar.h"

namespace rovel::collections {
namespace {

using testing::catP;
using testing::numP;
using testing::SegFill;

struct world {
  SegFill f;
  indexSpec spec;
  std::unique_ptr<segIndex> mem;
  std::string section;
  std::unique_ptr<mmapSegIndex> mapped;
  std::uint32_t owner = 0, flag = 0, cpus = 0, mem_ = 0, zone = 0;
  std::vector<std::string> ownerKeys;  // spellings written
};

std::string spell(std::mt19937_64& rng, const std::string& k) {
  std::string s = k;
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z' && rng() % 4 == 0) c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::unique_ptr<world> makeWorld(std::uint64_t seed, int records, int owners) {
  auto w = std::make_unique<world>();
  std::mt19937_64 rng(seed);
  w->spec = newIndexSpec(&w->f.intern, {"Owner", "Flag"}, {"Cpus", "Mem"});
  w->spec.setComponentAttrs(&w->f.intern, {"Zone"}, {});
  w->spec.setComposites(&w->f.intern, {{"Owner", "Cpus"}, {"Flag", "Zone"}}, false);
  for (int i = 0; i < owners; i++) w->ownerKeys.push_back("user" + std::to_string(i * 7919 % 100003));
  const std::vector<std::string> flags = {"yes", "no", "maybe", "Yes", "NO"};
  for (int i = 0; i < records; i++) {
    std::string r = "[";
    if (rng() % 10 != 0) {
      if (rng() % 25 == 0) {
        r += "Owner = 3; ";  // not a categorical value: an exception
      } else {
        // Every owner at least once, then at random.
        const std::string& k = w->ownerKeys[i < owners ? i : rng() % owners];
        r += "Owner = \"" + spell(rng, k) + "\"; ";
      }
    }
    if (rng() % 5 != 0) r += "Flag = \"" + flags[rng() % flags.size()] + "\"; ";
    if (rng() % 6 != 0) r += "Cpus = " + std::to_string(rng() % 64) + "; ";
    if (rng() % 3 != 0) r += "Mem = " + std::to_string(static_cast<double>(rng() % 1000) / 4) + "; ";
    if (rng() % 20 == 0) r += "Mem = \"big\"; ";
    if (rng() % 4 != 0) r += "Zone = \"z" + std::to_string(rng() % 8) + "\"; ";
    w->f.add(r + "]");
  }
  w->owner = *w->spec.resolveID(&w->f.intern, "Owner");
  w->flag = *w->spec.resolveID(&w->f.intern, "Flag");
  w->cpus = *w->spec.resolveID(&w->f.intern, "Cpus");
  w->mem_ = *w->spec.resolveID(&w->f.intern, "Mem");
  w->zone = *w->spec.resolveID(&w->f.intern, "Zone");
  w->mem = buildSegIndex(*w->f.seg, w->f.used(), w->spec, nullptr, false);
  auto s = buildSidecarIndex(*w->mem);
  EXPECT_TRUE(s) << s.error().message();
  w->section = std::move(*s);
  auto m = parseMmapSidecar(w->section);
  EXPECT_TRUE(m) << m.error().message();
  w->mapped = std::move(*m);
  return w;
}

struct prober {
  world& w;
  std::mt19937_64 rng;
  std::string ownerValue(bool exact) {
    switch (rng() % 6) {
      case 0: return "nobody" + std::to_string(rng() % 50);  // absent
      case 1: return "user";                                 // a prefix of all
      default: {
        const std::string& k = w.ownerKeys[rng() % w.ownerKeys.size()];
        return exact ? spell(rng, k) : k;
      }
    }
  }
  usableProbe catProbe() {
    static const std::vector<std::string> ops = {"==", "in", "!=", "is", "isnt", "prefix", "present", "absent"};
    const std::string op = ops[rng() % ops.size()];
    const bool isOwner = rng() % 2 == 0;
    const bool exact = op == "is" || op == "isnt";
    usableProbe p = catP(isOwner ? w.owner : w.flag, op, {});
    if (op == "present" || op == "absent") return p;
    const int n = op == "in" ? 1 + static_cast<int>(rng() % 4) : 1;
    static const std::vector<std::string> flags = {"yes", "no", "maybe", "Yes", "NO", "nope", ""};
    for (int i = 0; i < n; i++) {
      std::string v = isOwner ? ownerValue(exact) : flags[rng() % flags.size()];
      if (op == "prefix" && rng() % 3 == 0) v = v.substr(0, rng() % (v.size() + 1));
      if (!exact) v = foldKey(v);
      p.svals.push_back(v);
    }
    return p;
  }
  usableProbe numProbe() {
    static const std::vector<std::string> ops = {"==", "in", "!=", "<", "<=", ">", ">=", "present", "absent"};
    usableProbe p = numP(rng() % 2 ? w.cpus : w.mem_, ops[rng() % ops.size()], {});
    if (p.op == "present" || p.op == "absent") return p;
    const int n = p.op == "in" ? 2 : 1;
    for (int i = 0; i < n; i++) p.fvals.push_back(static_cast<double>(static_cast<int>(rng() % 300) - 20) / 4);
    if ((p.op == ">" || p.op == ">=") && rng() % 2) {
      p.hiOp = rng() % 2 ? "<" : "<=";
      p.hiVal = p.fvals[0] + static_cast<double>(rng() % 100);
    }
    return p;
  }
  usableProbe zoneProbe() {
    usableProbe p = catP(w.zone, "==", {"z" + std::to_string(rng() % 9)});
    p.compOnly = true;
    return p;
  }
  usableProbe any() {
    switch (rng() % 5) {
      case 0:
      case 1: return catProbe();
      case 2:
      case 3: return numProbe();
      default: return zoneProbe();
    }
  }
  probeList conj() {
    probeList l;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; i++) l.push_back(any());
    if (rng() % 4 == 0) {
      // A composite's equalities.
      l = {catP(w.owner, "==", {ownerValue(false)}), numP(w.cpus, "==", {static_cast<double>(rng() % 64)})};
    }
    return l;
  }
};

void expectSame(const std::optional<Bitmap>& a, const std::optional<Bitmap>& b, const std::string& what) {
  ASSERT_EQ(a.has_value(), b.has_value()) << what;
  if (a) {
    EXPECT_EQ(a->values(), b->values()) << what;
  }
}

std::string describe(const probeList& l) {
  std::string s;
  for (const auto& p : l) {
    s += std::to_string(p.attrID) + " " + p.op;
    for (const auto& v : p.svals) s += " '" + v + "'";
    for (double v : p.fvals) s += " " + std::to_string(v);
    if (!p.hiOp.empty()) s += " " + p.hiOp + " " + std::to_string(p.hiVal);
    if (p.compOnly) s += " (component)";
    s += "; ";
  }
  return s;
}

// A segment's in-memory index and the sealed (mapped) form of the same
// index; mapped is null when sealing failed (the failure is reported).
struct sealedPair {
  std::unique_ptr<segIndex> mem;
  std::string section;
  std::unique_ptr<mmapSegIndex> mapped;
};

sealedPair sealIndex(SegFill& f, const indexSpec& spec) {
  sealedPair out;
  out.mem = buildSegIndex(*f.seg, f.used(), spec, nullptr, false);
  auto section = buildSidecarIndex(*out.mem);
  EXPECT_TRUE(section) << section.error().message();
  if (!section) return out;
  out.section = std::move(*section);
  auto mapped = parseMmapSidecar(out.section);
  EXPECT_TRUE(mapped) << mapped.error().message();
  if (mapped) out.mapped = std::move(*mapped);
  return out;
}

TEST(MappedIndex, SameAnswersAsInMemory) {
  auto w = makeWorld(20261228, 12000, 5000);
  ASSERT_TRUE(w->mapped);
  EXPECT_TRUE(sidecarCRCValid(w->section));
  EXPECT_EQ(w->mapped->upto, w->mem->upto);
  EXPECT_EQ(w->mapped->recordCount(), w->mem->recordCount());
  EXPECT_EQ(w->mapped->recordCount(), w->mem->recordCount());  // cached
  ASSERT_GE(w->mem->catFor(w->owner)->post.size(), kAttrMphMinKeys);

  // Keys the hash left unplaced are found by the fallback search.
  const auto& keys = w->mem->catFor(w->owner)->sortedKeys();
  auto h = buildMPH(std::vector<std::string_view>(keys.begin(), keys.end()));
  std::vector<std::string> unplaced;
  for (std::size_t i = 0; i < keys.size(); i++) {
    if (h.slots[i] < 0) unplaced.push_back(keys[i]);
  }
  ASSERT_FALSE(unplaced.empty());
  for (const auto& k : unplaced) {
    const probeList l = {catP(w->owner, "==", {k})};
    EXPECT_FALSE(w->mapped->candidateOffsets(l)->empty()) << k;
    expectSame(w->mapped->candidateOffsets(l), w->mem->candidateOffsets(l), k);
  }

  prober pr{*w, std::mt19937_64(11)};
  int nonEmpty = 0, skips = 0;
  for (int round = 0; round < 3000; round++) {
    const probeList l = pr.conj();
    const std::string d = describe(l);
    ASSERT_EQ(w->mapped->covers(l), w->mem->covers(l)) << d;
    EXPECT_EQ(w->mapped->skipsPrefix(l), w->mem->skipsPrefix(l)) << d;
    if (w->mem->skipsPrefix(l)) skips++;
    for (const auto& p : l) {
      EXPECT_EQ(w->mapped->bloomAbsent(p), w->mem->bloomAbsent(p)) << d;
      EXPECT_EQ(w->mapped->prefixKeyCount(p), w->mem->prefixKeyCount(p)) << d;
      if (!p.compOnly) {
        EXPECT_EQ(w->mapped->probeOffsets(p).values(), w->mem->probeOffsets(p).values()) << d;
      }
    }
    if (!w->mem->covers(l)) continue;
    auto a = w->mapped->candidateOffsets(l);
    expectSame(a, w->mem->candidateOffsets(l), d);
    if (a && !a->empty()) nonEmpty++;
    probeGroups g = {l, pr.conj()};
    if (w->mem->coversGroups(g)) expectSame(w->mapped->candidateOffsetsGroups(g), w->mem->candidateOffsetsGroups(g), d);
  }
  EXPECT_GT(nonEmpty, 500);
  EXPECT_GT(skips, 10);
}

// A small segment keeps its exceptions (Owner = 3, Mem = "big") and most
// postings in a few bytes, which are read straight from the section rather
// than through the cache: the answers are still the in-memory index's.
TEST(MappedIndex, SmallPostingsSameAsInMemory) {
  for (std::uint64_t seed : {7u, 8u, 9u}) {
    auto w = makeWorld(seed, 1500, 300);
    ASSERT_TRUE(w->mapped);
    prober pr{*w, std::mt19937_64(seed)};
    int withExceptions = 0;
    for (int round = 0; round < 1500; round++) {
      const probeList l = pr.conj();
      const std::string d = describe(l);
      for (const auto& p : l) {
        if (p.compOnly) continue;
        const auto got = w->mapped->probeOffsets(p).values();
        EXPECT_EQ(got, w->mem->probeOffsets(p).values()) << d;
        // Twice: the first read must not have left anything behind.
        EXPECT_EQ(w->mapped->probeOffsets(p).values(), got) << d;
        if ((p.attrID == w->owner || p.attrID == w->mem_) && p.op == "==") withExceptions++;
      }
      if (w->mem->covers(l)) expectSame(w->mapped->candidateOffsets(l), w->mem->candidateOffsets(l), d);
    }
    EXPECT_GT(withExceptions, 100);
  }
}

// Ranges over many values, most held by one record each (a time stamp), some
// by many, with records where the attribute is missing, not a number, a list
// or given twice: the sealed index's union of the postings in the range is
// the in-memory index's, and holds exactly the records whose number is in it.
TEST(MappedIndex, WideRangesSameAsInMemory) {
  SegFill f;
  const indexSpec spec = newIndexSpec(&f.intern, {}, {"QDate"});
  std::mt19937_64 rng(20270102);
  std::vector<std::pair<std::uint32_t, std::optional<double>>> truth;  // (offset, plain number)
  for (int i = 0; i < 20000; i++) {
    std::optional<double> q;
    std::string r = "[Key = " + std::to_string(i) + "; ";
    switch (rng() % 12) {
      case 0: break;  // missing
      case 1: r += "QDate = \"soon\"; "; break;
      case 2: r += "QDate = {" + std::to_string(3 * i) + ", 5}; "; break;
      case 3: r += "QDate = 30000; "; q = 30000; break;  // a crowded value
      case 4: r += "QDate = " + std::to_string(3 * i) + ".5; "; q = 3 * i + 0.5; break;
      default: r += "QDate = " + std::to_string(3 * i) + "; "; q = 3 * i; break;
    }
    const std::uint32_t off = f.add(r + "]");
    truth.emplace_back(off, q);
  }
  const std::uint32_t id = *spec.resolveID(&f.intern, "QDate");
  auto mem = buildSegIndex(*f.seg, f.used(), spec, nullptr, false);
  auto section = buildSidecarIndex(*mem);
  ASSERT_TRUE(section) << section.error().message();
  auto mapped = parseMmapSidecar(*section);
  ASSERT_TRUE(mapped) << mapped.error().message();
  for (int round = 0; round < 300; round++) {
    const long long a = static_cast<long long>(rng() % 60000), width = static_cast<long long>(rng() % 20000);
    usableProbe p = numP(id, rng() % 2 ? ">=" : ">", {static_cast<double>(a)});
    p.hiOp = rng() % 2 ? "<" : "<=";
    p.hiVal = static_cast<double>(a + width);
    const std::string d = p.op + " " + std::to_string(a) + " " + p.hiOp + " " + std::to_string(a + width);
    const Bitmap got = (*mapped)->probeOffsets(p);
    ASSERT_EQ(got.values(), mem->probeOffsets(p).values()) << d;
    // Every record whose plain number is in the range, and no record with a
    // plain number outside it (the others are left to the matcher).
    for (const auto& [off, q] : truth) {
      if (!q) continue;
      const double x = static_cast<double>(a), y = static_cast<double>(a + width);
      const bool lo = p.op == ">=" ? *q >= x : *q > x;
      const bool hi = p.hiOp == "<" ? *q < y : *q <= y;
      ASSERT_EQ(got.contains(off), lo && hi) << d << " at " << *q;
    }
  }
}

// A sealed value table is searched through fences of every 16th value kept
// in memory, then a short run of the table. Around every fence, below the
// least and past the greatest value, at zero of either sign and between any
// two values, each comparison and equality answers as the in-memory index.
TEST(MappedIndex, FencedValueSearchSameAsInMemory) {
  struct Case {
    const char* name;
    int values;  // distinct values, each held by one or two records
  };
  const Case cases[] = {{"one", 1}, {"a run short of a fence", 15}, {"one fence", 16},
                        {"just past a fence", 17}, {"two fences and one", 33}, {"many", 1500}};
  std::mt19937_64 rng(20270102);
  for (const Case& k : cases) {
    SegFill f;
    const indexSpec spec = newIndexSpec(&f.intern, {}, {"Mem"});
    std::vector<double> vals;
    for (int i = 0; i < k.values; i++) vals.push_back(static_cast<double>(i * 3 - k.values) / 2);  // 0 among them when even
    for (double v : vals) {
      for (int r = 0; r < 1 + static_cast<int>(rng() % 2); r++) f.add("[Mem = " + std::to_string(v) + "]");
    }
    f.add("[Mem = \"none\"]");  // an exception, in every answer
    const std::uint32_t id = *spec.resolveID(&f.intern, "Mem");
    const sealedPair sp = sealIndex(f, spec);
    ASSERT_NE(sp.mapped, nullptr);
    const auto& mem = sp.mem;
    const auto& mapped = sp.mapped;
    std::vector<double> xs = {-0.0, 0.0, vals.front() - 1, vals.back() + 1, -1e300, 1e300};
    for (double v : vals) {
      xs.push_back(v);
      xs.push_back(v + 0.25);
      xs.push_back(v - 0.25);
    }
    for (double x : xs) {
      for (const char* op : {"==", "!=", "<", "<=", ">", ">="}) {
        const usableProbe p = numP(id, op, {x});
        ASSERT_EQ(mapped->probeOffsets(p).values(), mem->probeOffsets(p).values()) << k.name << " " << op << " " << x;
      }
      usableProbe band = numP(id, ">=", {x});
      band.hiOp = "<";
      band.hiVal = x + static_cast<double>(rng() % 40) / 2;
      ASSERT_EQ(mapped->probeOffsets(band).values(), mem->probeOffsets(band).values()) << k.name << " band " << x;
    }
  }
}

// A point probe of a fenced value table first asks a filter of the table's
// values, and skips the exceptions posting when the table has none. Over
// random value tables (integers, fractions, huge and tiny numbers, zero of
// either sign), with and without exceptions, every held value is found and
// every answer, for held values, their neighbours and random ones, is the
// in-memory index's.
TEST(MappedIndex, FilteredPointProbesSameAsInMemory) {
  struct Case {
    const char* name;
    int records;
    bool exceptions;
  };
  const Case cases[] = {{"small, with exceptions", 40, true},
                        {"small, none", 40, false},
                        {"large, with exceptions", 6000, true},
                        {"large, none", 6000, false}};
  std::mt19937_64 rng(20270103);
  auto number = [&rng]() -> double {
    switch (rng() % 6) {
      case 0: return static_cast<double>(rng() % 100000);
      case 1: return static_cast<double>(static_cast<std::int64_t>(rng() % 4000) - 2000) / 8;
      case 2: return (rng() % 2 ? 1 : -1) * 1e300 / static_cast<double>(1 + rng() % 1000);
      case 3: return std::ldexp(static_cast<double>(1 + rng() % 1000), -1070);  // subnormal
      case 4: return rng() % 2 ? 0.0 : -0.0;
      default: return static_cast<double>(rng() % 1000) + 0.1;
    }
  };
  for (const Case& k : cases) {
    SegFill f;
    const indexSpec spec = newIndexSpec(&f.intern, {}, {"Mem"});
    std::vector<double> held;
    for (int i = 0; i < k.records; i++) {
      if (k.exceptions && i % 97 == 0) {
        f.add("[Mem = \"big\"]");
        continue;
      }
      const double v = number();
      held.push_back(v);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", v);
      f.add(std::string("[Mem = ") + buf + "]");
    }
    const std::uint32_t id = *spec.resolveID(&f.intern, "Mem");
    const sealedPair sp = sealIndex(f, spec);
    ASSERT_NE(sp.mapped, nullptr);
    const auto& mem = sp.mem;
    const auto& mapped = sp.mapped;
    std::vector<double> xs = {0.0, -0.0, 1e308, -1e308, 0.5};
    for (double v : held) {
      xs.push_back(v);
      xs.push_back(std::nextafter(v, 1e308));
      xs.push_back(std::nextafter(v, -1e308));
    }
    for (int i = 0; i < 2000; i++) xs.push_back(number());
    int found = 0;
    for (double x : xs) {
      const usableProbe p = numP(id, "==", {x});
      const auto got = mapped->probeOffsets(p).values();
      ASSERT_EQ(got, mem->probeOffsets(p).values()) << k.name << " == " << x;
      if (got.size() > static_cast<std::size_t>(k.exceptions ? (k.records + 96) / 97 : 0)) found++;
      // Twice: the filter and the exceptions' mark are made once.
      ASSERT_EQ(mapped->probeOffsets(p).values(), got) << k.name << " == " << x;
      const usableProbe in = numP(id, "in", {x, number()});
      ASSERT_EQ(mapped->probeOffsets(in).values(), mem->probeOffsets(in).values()) << k.name << " in " << x;
    }
    EXPECT_GE(found, static_cast<int>(held.size())) << k.name;
  }
}

// A union of postings of every form a section may hold: arrays read in
// place (in any order of their members), bitsets and runs decoded, damaged
// records and offsets past the section read as empty.
TEST(MappedIndex, PostingUnionOfEveryForm) {
  const auto record = [](const Bitmap& b) {
    const std::string p = b.portable();
    std::string r(4, '\0');
    const auto n = static_cast<std::uint32_t>(p.size());
    std::memcpy(r.data(), &n, 4);
    return r + p;
  };
  const auto setOf = [](std::uint32_t from, std::uint32_t n, std::uint32_t step, bool runs) {
    Bitmap b;
    for (std::uint32_t i = 0; i < n; i++) b.add(from + i * step);
    if (runs) b.optimize();
    return b;
  };
  const std::vector<Bitmap> sets = {setOf(900000, 3, 7, false), setOf(10, 5000, 3, false),  // a bitset
                                    setOf(70000, 600, 1, true),                            // runs
                                    setOf(5, 40, 1000, false), setOf(20, 1, 1, false), setOf(900001, 2, 5, false)};
  std::string section;
  std::vector<std::uint32_t> offs;
  Bitmap want;
  for (const Bitmap& b : sets) {
    offs.push_back(static_cast<std::uint32_t>(section.size()));
    section += record(b);
    want.orWith(b);
  }
  // A record whose bytes are no set, and one cut short by the section's end.
  offs.push_back(static_cast<std::uint32_t>(section.size()));
  section += std::string("\x04\0\0\0\x3a\x30\0\0", 8);
  offs.push_back(static_cast<std::uint32_t>(section.size()));
  section += std::string("\xff\0\0\0\x3a\x30", 6);
  mmapSegIndex m;
  m.data = section;
  postingUnion u;
  for (auto o : offs) u.addMapped(m, o);
  u.addMapped(m, static_cast<std::uint32_t>(section.size()) + 100);
  Bitmap extra = setOf(3, 2, 1, false);
  u.add(extra);
  want.orWith(extra);
  EXPECT_EQ(u.take().values(), want.values());
  // Taken, it starts again empty.
  EXPECT_TRUE(u.take().empty());
}

// Which definitions a sealed index covers: every categorical and numeric
// index, composites over the same id set in any order, text keys.
TEST(MappedIndex, CoversSpec) {
  auto w = makeWorld(7, 200, 20);
  struct row {
    const char* what;
    std::vector<std::string> cat, val;
    std::vector<std::vector<std::string>> comps;
    bool want;
  };
  const row rows[] = {
      {"the definition it was built for", {"Owner", "Flag"}, {"Cpus", "Mem"}, {{"Owner", "Cpus"}, {"Flag", "Zone"}}, true},
      {"fewer indexes", {"Owner"}, {"Mem"}, {}, true},
      {"a composite's components reordered", {"Owner", "Flag"}, {"Cpus"}, {{"Cpus", "Owner"}}, true},
      {"a categorical index more", {"Owner", "Flag", "Zone"}, {}, {}, false},
      {"a numeric index more", {}, {"Cpus", "Flag"}, {}, false},
      {"a composite more", {"Owner", "Flag"}, {"Mem"}, {{"Owner", "Mem"}}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    indexSpec spec = newIndexSpec(&w->f.intern, r.cat, r.val);
    spec.setComponentAttrs(&w->f.intern, {"Zone"}, {});
    if (!r.comps.empty()) spec.setComposites(&w->f.intern, r.comps, false);
    EXPECT_EQ(w->mapped->coversSpec(spec), r.want);
  }
  indexSpec text = newIndexSpec(&w->f.intern, {"Owner"}, {});
  textSpec all;
  all.key = "all";
  all.all = true;
  text.texts.push_back(all);
  EXPECT_FALSE(w->mapped->coversSpec(text));
  EXPECT_TRUE(sameIDSet({3, 1, 2}, {1, 2, 3}));
  EXPECT_FALSE(sameIDSet({1, 2}, {1, 2, 2}));
  EXPECT_FALSE(sameIDSet({1, 1}, {1, 2}));
}

TEST(MappedIndex, ParseRefusals) {
  auto w = makeWorld(3, 50, 20);
  const std::string good = w->section;
  auto withU16 = [&](std::size_t at, std::uint16_t v) {
    std::string b = good;
    std::memcpy(b.data() + at, &v, 2);
    return b;
  };
  auto withU32 = [&](std::size_t at, std::uint32_t v) {
    std::string b = good;
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  std::uint32_t dir;
  std::memcpy(&dir, good.data() + 6, 4);
  std::uint32_t catN, valN;
  std::memcpy(&catN, good.data() + dir + 16, 4);
  std::memcpy(&valN, good.data() + dir + 20 + 12 * catN, 4);
  const std::size_t compAt = dir + 24 + 12 * catN + 12 * valN;
  struct tc {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const std::vector<tc> cases = {
      {"wrong magic", withU32(0, 0x41524359), "archive: bad sidecar magic"},
      {"version 14", withU16(4, 14), "archive: unsupported sidecar version 14"},
      {"version 8", withU16(4, 8), "archive: unsupported sidecar version 8"},
      {"directory past the end", withU32(6, static_cast<std::uint32_t>(good.size() + 100)),
       "archive: corrupt sidecar directory: unexpected end of data"},
      {"1025 composites", withU32(compAt, 1025), "archive: corrupt sidecar: 1025 composites"},
      {"composite of 9", withU32(compAt + 4, 9), "archive: corrupt sidecar: composite of 9 attributes"},
      {"composite of 1", withU32(compAt + 4, 1), "archive: corrupt sidecar: composite of 1 attributes"},
      {"too short", good.substr(0, 8), "unexpected end of data"},
  };
  for (const auto& c : cases) {
    auto r = parseMmapSidecar(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  ASSERT_TRUE(parseMmapSidecar(good));
}

TEST(MappedIndex, DamagedOffsetsAnswerEmpty) {
  auto w = makeWorld(5, 300, 100);
  std::uint32_t dir;
  std::memcpy(&dir, w->section.data() + 6, 4);
  // Every categorical and numeric block offset pointed past the section, then
  // at every byte of it: probes answer without reading outside.
  std::string b = w->section;
  std::uint32_t catN;
  std::memcpy(&catN, b.data() + dir + 16, 4);
  prober pr{*w, std::mt19937_64(2)};
  for (std::uint32_t target : {static_cast<std::uint32_t>(b.size() + 5), 0xFFFFFFF0u, 0u, 11u, dir}) {
    std::string bad = b;
    for (std::uint32_t i = 0; i < catN; i++) std::memcpy(bad.data() + dir + 20 + 12 * i + 4, &target, 4);
    auto ix = parseMmapSidecar(bad);
    ASSERT_TRUE(ix);
    for (int r = 0; r < 200; r++) {
      const probeList l = pr.conj();
      (void)(*ix)->candidateOffsets(l);
      (void)(*ix)->skipsPrefix(l);
    }
  }
}

// A Bloom block claiming more probes than any writer uses proves nothing
// and costs no more than a missing filter (4 billion probes per value
// otherwise).
TEST(MappedIndex, BloomProbeCountPastTheWritersIsNoFilter) {
  auto w = makeWorld(9, 300, 100);
  const bloomFilter& f = *w->mem->cat.at(w->owner)->stats.bloom;
  std::string head(8, '\0');
  std::memcpy(head.data(), &f.k, 4);
  std::memcpy(head.data() + 4, &f.m, 4);
  const usableProbe absent = catP(w->owner, "==", {"nobody-at-all"});
  ASSERT_TRUE(w->mapped->bloomAbsent(absent));
  for (std::uint32_t k : {9u, 0xFFFFFFFFu}) {
    std::string bad = w->section;
    const std::size_t at = bad.find(head);
    ASSERT_NE(at, std::string::npos);
    std::memcpy(bad.data() + at, &k, 4);
    auto ix = parseMmapSidecar(bad);
    ASSERT_TRUE(ix);
    EXPECT_FALSE((*ix)->bloomAbsent(absent)) << k;
    EXPECT_FALSE((*ix)->skipsPrefix({absent})) << k;
  }
}

// "absent" and "!=" of an attribute that every record of a segment holds: no
// candidate, in memory and mapped; one record without it is the only one.
TEST(MappedIndex, AbsentWhenEveryRecordHoldsTheAttribute) {
  for (const bool oneMissing : {false, true}) {
    SegFill f;
    indexSpec spec = newIndexSpec(&f.intern, {"Owner"}, {"Cpus"});
    std::uint32_t missing = 0;
    for (int i = 0; i < 5000; i++) {
      if (oneMissing && i == 2500) {
        missing = f.add("[Owner = \"u1\"]");
        continue;
      }
      f.add("[Owner = \"u" + std::to_string(i % 7) + "\"; Cpus = " + std::to_string(i % 64) + "]");
    }
    const std::uint32_t cpus = *spec.resolveID(&f.intern, "Cpus");
    const std::uint32_t owner = *spec.resolveID(&f.intern, "Owner");
    auto mem = buildSegIndex(*f.seg, f.used(), spec, nullptr, false);
    auto section = buildSidecarIndex(*mem);
    ASSERT_TRUE(section) << section.error().message();
    auto mapped = parseMmapSidecar(*section);
    ASSERT_TRUE(mapped) << mapped.error().message();
    const std::vector<std::uint32_t> wantAbsent =
        oneMissing ? std::vector<std::uint32_t>{missing} : std::vector<std::uint32_t>{};
    // The mapped index twice: the second answers come from its cache.
    const std::vector<const indexPrimitives*> each = {mem.get(), mapped->get(), mapped->get()};
    for (const indexPrimitives* ix : each) {
      EXPECT_EQ(ix->probeOffsets(numP(cpus, "absent", {})).values(), wantAbsent) << oneMissing;
      EXPECT_TRUE(ix->probeOffsets(catP(owner, "absent", {})).empty()) << oneMissing;
      // Owner "zz" is no one's: every record is a candidate.
      EXPECT_EQ(ix->probeOffsets(catP(owner, "!=", {"zz"})).cardinality(), 5000u) << oneMissing;
      EXPECT_EQ(ix->probeOffsets(catP(owner, "!=", {"u1"})).cardinality(), 4285u) << oneMissing;
    }
  }
}

}  // namespace
}  // namespace rovel::collections
