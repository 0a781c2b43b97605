/*
 * Checks the section format from both ends: buildSidecarIndex must give exactly the bytes that
 * expected() writes field by field, and parseMmapSidecar must answer probes from such bytes in
 * each version from 9 to 13. handMade supplies the index for the golden, version and
 * cut-statistics tests, while the other tests build small indexes, statistics or bitmap records of
 * their own. The later tests feed in cut or altered bytes and check that they are refused, or read
 * alike by both bitmap readers. Since expected() does not call the section writer, a layout change
 * has to be made in both places.
 */
#include "rovel/collections/index/attr_section.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crc.h"
#include "rovel/collections/index/index_test_util.h"
#include "rovel/collections/index/mapped_index.h"
#include "rovel/collections/index/mph.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/index/sidecar.h"

namespace rovel::collections {
namespace {

using testing::catP;
using testing::numP;

// The callers list their members in ascending order; keep to that when adding one, since they go
// to fromSorted as they are.
BitmapPtr set(std::vector<std::uint32_t> v) {
  return std::make_shared<Bitmap>(Bitmap::fromSorted(v.data(), v.size()));
}

// Field-by-field writer of the expected bytes.
struct bytesOut {
  std::string b;
  std::uint32_t at() const { return static_cast<std::uint32_t>(b.size()); }
  void u16(std::uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); }
  void u32(std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }
  void u64(std::uint64_t v) { b.append(reinterpret_cast<const char*>(&v), 8); }
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
  void str(std::string_view s) { b += s; }
  // Returns the offset of the length prefix, not of the payload, because that is what blocks and
  // the directory store.
  std::uint32_t bitmap(const BitmapPtr& s) {
    const std::uint32_t off = at();
    const std::string p = s->portable();
    u32(static_cast<std::uint32_t>(p.size()));
    b += p;
    return off;
  }
  // pos must come from at() as it stood just before the placeholder was written.
  void patch(std::uint32_t pos, std::uint32_t v) { std::memcpy(b.data() + pos, &v, 4); }
};

// A hand-made index: one categorical attribute (5) whose only key "alpha"
// is spelt "Alpha", one numeric attribute (7), one composite over both.
struct handMade {
  segIndex idx;
  // The encoded composite key. expected() needs it to look up the posting and to write the key
  // bytes.
  std::string tuple;
  handMade() {
    idx.upto = 96;
    // Eight different bytes, so a shifted or reversed field would show in the comparison.
    idx.specGen = 0x1122334455667788ULL;
    idx.all = set({16, 48, 80});
    auto c = std::make_unique<catPostings>();
    c->post["alpha"] = set({16, 48});
    // Makes the exact list differ from the folded one, so the block needs a second table, yet one
    // that shares the bitmap of "alpha".
    c->exactCase["alpha"] = "Alpha";
    c->exc = set({80});
    c->posted = set({16, 48});
    c->stats.covered = 3;
    c->stats.exc = 1;
    c->stats.ndv = 1;
    c->stats.top = {{"alpha", 0, 2}};
    idx.cat[5] = std::move(c);
    auto v = std::make_unique<valPostings>();
    v->post[2.5] = set({16});
    v->sortedKeys = {2.5};
    v->exc = set({});
    v->posted = set({16});
    v->stats.covered = 1;
    v->stats.ndv = 1;
    v->stats.hasRange = true;
    v->stats.min = v->stats.max = 2.5;
    idx.val[7] = std::move(v);
    auto cp = std::make_unique<compPostings>();
    cp->spec.ids = {5, 7};
    cp->spec.cats = {true, false};
    // The ids 5 and 7 as little-endian u32 values. The length is passed because the literal
    // contains zero bytes, at which the string would otherwise end.
    cp->spec.key = std::string("\x05\0\0\0\x07\0\0\0", 8);
    appendTupleCat(tuple, "alpha");
    appendTupleVal(tuple, 2.5);
    cp->post[tuple] = set({16});
    cp->exc = set({});
    idx.comp[cp->spec.key] = std::move(cp);
  }
};

// The expected section of the hand-made index in the given version.
std::string expected(const handMade& h, std::uint16_t version) {
  bytesOut o;
  o.u32(0x41524358);
  o.u16(version);
  o.u32(0);  // directory offset, patched
  const std::uint32_t allOff = o.bitmap(h.idx.all);
  EXPECT_EQ(allOff, 10u);
  const catPostings& c = *h.idx.cat.at(5);
  const std::uint32_t alpha = o.bitmap(c.post.at("alpha"));
  const std::uint32_t cExc = o.bitmap(c.exc);
  const std::uint32_t cPosted = o.bitmap(c.posted);
  const valPostings& v = *h.idx.val.at(7);
  const std::uint32_t v25 = o.bitmap(v.post.at(2.5));
  const std::uint32_t vExc = o.bitmap(v.exc);
  const std::uint32_t vPosted = o.bitmap(v.posted);
  const compPostings& cp = *h.idx.comp.begin()->second;
  const std::uint32_t tup = o.bitmap(cp.post.at(h.tuple));
  const std::uint32_t tExc = o.bitmap(cp.exc);
  const std::uint32_t dir = o.at();
  o.patch(6, dir);
  o.u32(96);
  o.u64(0x1122334455667788ULL);
  o.u32(allOff);
  o.u32(1);
  o.u32(5);
  const std::uint32_t catBlockAt = o.at();
  o.u32(0);
  o.u32(0);
  o.u32(1);
  o.u32(7);
  const std::uint32_t valBlockAt = o.at();
  o.u32(0);
  o.u32(0);
  std::uint32_t compBlockAt = 0;
  // Versions 9 and 10 have no composite list. Their composite bitmaps were still written above,
  // but nothing points to them, and the reader has to cope with such unused records.
  if (version >= 11) {
    o.u32(1);
    o.u32(2);
    o.u32(5);
    o.u32(7);
    o.u32(1);  // component 0 is categorical
    compBlockAt = o.at();
    o.u32(0);
  }
  if (version >= 13) o.u32(0);  // no text indexes
  o.patch(catBlockAt, o.at());
  o.u32(cExc);
  o.u32(cPosted);
  o.u32(1);
  // Prefix offsets 0 and 5 enclose the five bytes of "alpha". The exact table repeats both for
  // "Alpha" and names the same bitmap.
  o.u32(0);
  o.u32(5);
  o.u32(alpha);
  o.str("alpha");
  o.u32(1);  // one exact form, sharing the key's bitmap
  o.u32(0);
  o.u32(5);
  o.u32(alpha);
  o.str("Alpha");
  o.u32(0);  // bloom k
  o.u32(0);  // bloom m
  o.u32(0);  // no hash
  o.patch(catBlockAt + 4, o.at());
  // From here the fields are covered, exc, ndv, the range flag, min and max, then one top entry
  // with its key, numeric key 0 and count 2.
  o.u64(3);
  o.u64(1);
  o.u64(1);
  o.u32(0);
  o.f64(0);
  o.f64(0);
  o.u32(1);
  o.u32(5);
  o.str("alpha");
  o.f64(0);
  o.u32(2);
  o.u32(0);  // no sketch
  o.u32(0);  // no histogram
  o.patch(valBlockAt, o.at());
  o.u32(vExc);
  o.u32(vPosted);
  o.u32(1);
  o.f64(2.5);
  o.u32(v25);
  o.patch(valBlockAt + 4, o.at());
  o.u64(1);
  o.u64(0);
  o.u64(1);
  o.u32(1);
  o.f64(2.5);
  o.f64(2.5);
  // Three zero counts: no top entries, no sketch, no histogram.
  o.u32(0);
  o.u32(0);
  o.u32(0);
  if (version >= 11) {
    o.patch(compBlockAt, o.at());
    o.u32(tExc);
    o.u64(0);
    o.u32(1);
    o.u32(0);
    o.u32(static_cast<std::uint32_t>(h.tuple.size()));
    o.u32(tup);
    o.str(h.tuple);
  }
  // Comes last because the checksum must see all the patched offsets.
  o.u32(base::Crc32c(o.b));
  return o.b;
}

TEST(AttrSection, GoldenVersion13) {
  handMade h;
  auto got = buildSidecarIndex(h.idx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, expected(h, 13));
  EXPECT_TRUE(sidecarCRCValid(*got));
  // Any flipped byte fails the check.
  for (std::size_t i = 0; i < got->size(); i++) {
    std::string bad = *got;
    // Changes a single bit, which a CRC is sure to detect. The loop also covers the four bytes of
    // the stored checksum.
    bad[i] = static_cast<char>(bad[i] ^ 0x10);
    EXPECT_FALSE(sidecarCRCValid(bad)) << i;
  }
}

TEST(AttrSection, OlderVersionsRead) {
  handMade h;
  for (std::uint16_t version = 9; version <= 13; version++) {
    const std::string bytes = expected(h, version);
    // The same index is written in each version, so the expectations differ only where the format
    // does, in the composites.
    auto ix = parseMmapSidecar(bytes);
    ASSERT_TRUE(ix) << version << ": " << ix.error().message();
    EXPECT_EQ((*ix)->version, version);
    EXPECT_EQ((*ix)->upto, 96u);
    EXPECT_EQ((*ix)->specGen, 0x1122334455667788ULL);
    EXPECT_EQ((*ix)->comps.size(), version >= 11 ? 1u : 0u) << version;
    EXPECT_TRUE((*ix)->texts.empty());
    // The posting of "alpha" holds 16 and 48; 80 comes from exc, which the probe adds to its
    // answer.
    EXPECT_EQ((*ix)->probeOffsets(catP(5, "==", {"alpha"})).values(),
              (std::vector<std::uint32_t>{16, 48, 80}));
    EXPECT_EQ((*ix)->probeOffsets(catP(5, "is", {"Alpha"})).values(), (std::vector<std::uint32_t>{16, 48, 80}));
    // No record is spelt "alpha", so the exact probe finds no posting and only the exc member is
    // left.
    EXPECT_EQ((*ix)->probeOffsets(catP(5, "is", {"alpha"})).values(), (std::vector<std::uint32_t>{80}));
    EXPECT_EQ((*ix)->probeOffsets(numP(7, ">=", {2})).values(), (std::vector<std::uint32_t>{16}));
    // Counts the posting alone, hence 2 and not 3. A spelling that does not occur gives no value
    // at all instead of 0.
    EXPECT_EQ((*ix)->catValueCount(5, "Alpha"), 2u);
    EXPECT_FALSE((*ix)->catValueCount(5, "alpha"));
    const auto cm = (*ix)->compositeMatchOf({catP(5, "==", {"alpha"}), numP(7, "==", {2.5})});
    EXPECT_EQ(cm.has_value(), version >= 11) << version;
    if (cm) {
      EXPECT_TRUE(cm->certainWin);
      EXPECT_EQ(cm->post->values(), (std::vector<std::uint32_t>{16}));
    }
    ASSERT_NE((*ix)->statsFor(catP(5, "==", {})), nullptr);
    EXPECT_EQ((*ix)->statsFor(catP(5, "==", {}))->top, (std::vector<topEntry>{{"alpha", 0, 2}}));
    EXPECT_TRUE((*ix)->statsFor(numP(7, "==", {}))->hasRange);
  }
}

TEST(AttrSection, EmptyIndex) {
  segIndex idx;
  idx.upto = 8;
  auto got = buildSidecarIndex(idx);
  ASSERT_TRUE(got);
  bytesOut o;
  o.u32(0x41524358);
  o.u16(13);
  o.u32(0);
  o.bitmap(std::make_shared<Bitmap>());
  o.patch(6, o.at());
  o.u32(8);
  o.u64(0);
  // The index sets no record set, yet an empty bitmap is written at byte 10 and the directory
  // refers to it.
  o.u32(10);
  // One zero count each for the categorical, numeric, composite and text lists.
  for (int i = 0; i < 4; i++) o.u32(0);
  o.u32(base::Crc32c(o.b));
  EXPECT_EQ(*got, o.b);
}

// Does no bounds check, so it is for bytes that are known to be long enough.
std::uint32_t u32At(std::string_view b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The categorical block of the first directory entry.
std::uint32_t firstCatBlock(std::string_view b) { return u32At(b, u32At(b, 6) + 16 + 4 + 4); }

TEST(AttrSection, ExactFormsAndHashes) {
  struct tc {
    const char* name;
    std::vector<std::pair<std::string, std::string>> spellings;  // folded key, exactCase value or "" for none
    std::vector<std::string> multi;                              // multi-spelt keys' spellings
    bool mirrors;
    std::vector<std::string> exact;
  };
  const std::vector<tc> cases = {
      {"spelt as themselves", {{"alpha", ""}, {"beta", ""}}, {}, true, {"alpha", "beta"}},
      {"one differing spelling", {{"alpha", "Alpha"}, {"beta", ""}}, {}, false, {"Alpha", "beta"}},
      {"two spellings of one key", {{"abc", ""}}, {"ABC", "abc"}, false, {"ABC", "abc"}},
  };
  for (const auto& c : cases) {
    segIndex idx;
    idx.all = set({8, 16, 24});
    auto p = std::make_unique<catPostings>();
    std::uint32_t off = 8;
    for (const auto& [k, e] : c.spellings) {
      // Each folded key gets a member of its own, so a probe's answer shows which posting was
      // read.
      p->post[k] = set({off});
      if (!e.empty()) p->exactCase[k] = e;
      off += 8;
    }
    for (const auto& e : c.multi) {
      // "ABC" posts 16 and "abc" posts 8, while the folded key posts only 8. The probes below can
      // thus tell the exact table from the folded one.
      p->exact[e] = set({e == "abc" ? 8u : 16u});
      p->multiSpelt.insert(foldKey(e));
    }
    p->exc = set({});
    p->posted = set({8, 16});
    idx.cat[3] = std::move(p);
    auto got = buildSidecarIndex(idx);
    ASSERT_TRUE(got) << c.name;
    const std::uint32_t b = firstCatBlock(*got);
    const std::uint32_t n = u32At(*got, b + 8);
    // Finds the word behind the key bytes, where the exact table or its marker starts. The 16
    // covers excOff, postedOff, n and the one extra prefix, 8n the remaining prefixes and bitmap
    // offsets, and the last prefix is the total of key bytes. For "alpha" and "beta", n is 2 and
    // the total 9, so end is b + 41.
    std::uint32_t end = b + 16 + 8 * n + u32At(*got, b + 12 + 4 * n);
    EXPECT_EQ(u32At(*got, end) == kExactMirrors, c.mirrors) << c.name;
    auto ix = parseMmapSidecar(*got);
    ASSERT_TRUE(ix);
    std::vector<std::string> seen;
    (*ix)->catCanonicalValues(3, [&](std::string_view s) {
      seen.emplace_back(s);
      return true;
    });
    EXPECT_EQ(seen, c.exact) << c.name;
    if (!c.multi.empty()) {
      EXPECT_EQ((*ix)->probeOffsets(catP(3, "is", {"ABC"})).values(), std::vector<std::uint32_t>{16});
      EXPECT_EQ((*ix)->probeOffsets(catP(3, "is", {"abc"})).values(), std::vector<std::uint32_t>{8});
      EXPECT_EQ((*ix)->probeOffsets(catP(3, "==", {"abc"})).values(), std::vector<std::uint32_t>{8});
    }
  }

  // 4095 folded keys carry no hash; 4096 carry one with its slot table.
  for (std::size_t keys : {4095u, 4096u}) {
    segIndex idx;
    idx.all = set({8});
    auto p = std::make_unique<catPostings>();
    for (std::size_t i = 0; i < keys; i++) p->post["k" + std::to_string(i)] = set({8});
    p->exc = set({});
    p->posted = set({8});
    std::vector<std::string> sorted;
    for (const auto& [k, _] : p->post) sorted.push_back(k);
    // The keys sort as strings, "k10" before "k2", and the slot table holds positions in that
    // order, so the test needs the same sorted list.
    std::sort(sorted.begin(), sorted.end());
    idx.cat[3] = std::move(p);
    auto got = buildSidecarIndex(idx);
    ASSERT_TRUE(got);
    const std::uint32_t b = firstCatBlock(*got);
    const std::uint32_t n = u32At(*got, b + 8);
    ASSERT_EQ(n, keys);
    const std::uint32_t end = b + 16 + 8 * n + u32At(*got, b + 12 + 4 * n);
    ASSERT_EQ(u32At(*got, end), kExactMirrors);
    ASSERT_EQ(u32At(*got, end + 4), 0u);  // bloom k
    ASSERT_EQ(u32At(*got, end + 8), 0u);  // bloom m
    // The marker, bloom k, bloom m and this length take four bytes each, so the hash bytes begin
    // at end + 16.
    const std::uint32_t mphLen = u32At(*got, end + 12);
    if (keys < kAttrMphMinKeys) {
      EXPECT_EQ(mphLen, 0u);
      continue;
    }
    // Comparing bytes relies on buildMPH giving the same hash for the same sorted keys.
    auto h = buildMPH(std::vector<std::string_view>(sorted.begin(), sorted.end()));
    std::string want;
    appendMPH(want, h.hash);
    ASSERT_EQ(mphLen, want.size());
    EXPECT_EQ(got->substr(end + 16, mphLen), want);
    for (std::size_t k = 0; k < h.slots.size(); k++) {
      if (h.slots[k] >= 0) {
        // Read backwards from the builder: the slot of key k must hold k itself.
        EXPECT_EQ(u32At(*got, end + 16 + mphLen + 4 * h.slots[k]), k);
      }
    }
    auto ix = parseMmapSidecar(*got);
    ASSERT_TRUE(ix);
    // The lookup takes the block's offset, not the attribute id, and each key has to be found, not
    // just a sample.
    for (std::size_t k = 0; k < sorted.size(); k++) EXPECT_TRUE((*ix)->catFindEq(b, sorted[k])) << sorted[k];
  }
}

TEST(AttrSection, StatisticsRecords) {
  segStats s;
  s.covered = 10;
  s.exc = 2;
  s.ndv = 4;
  s.hasRange = true;
  s.min = -1;
  s.max = 9.5;
  // The second entry has an empty string key, so a zero length inside the list must not be taken
  // for its end.
  s.top = {{"x", 1, 3}, {"", 2.5, 1}};
  auto hll = std::make_shared<hyperLogLog>();
  hll->reg[3] = 7;
  s.hll = hll;
  auto hist = std::make_shared<valHistogram>();
  hist->lo = -1;
  hist->bound = {0, 9.5};
  hist->cum = {4, 8};
  s.hist = hist;
  // Three bytes of padding start the record at an odd offset, which shows that reading needs
  // neither alignment nor a start at 0.
  std::string rec = "pad";
  appendSegStats(rec, s);
  auto back = readSegStats(rec, 3);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->covered, 10u);
  EXPECT_EQ(back->exc, 2u);
  EXPECT_EQ(back->ndv, 4u);
  EXPECT_TRUE(back->hasRange);
  EXPECT_EQ(back->min, -1);
  EXPECT_EQ(back->max, 9.5);
  EXPECT_EQ(back->top, s.top);
  ASSERT_TRUE(back->hll);
  EXPECT_EQ(back->hll->reg, hll->reg);
  ASSERT_TRUE(back->hist);
  EXPECT_EQ(back->hist->bound, hist->bound);
  EXPECT_EQ(back->hist->cum, hist->cum);
  EXPECT_EQ(back->hist->lo, -1);
  // Stays empty because the record does not carry the filter.
  EXPECT_FALSE(back->bloom);

  // A sketch of any other length than 1024 registers is read as no sketch,
  // and what follows it is still read in place.
  {
    // The length 1024 as a little-endian u32, then the first four registers, of which the last is
    // the 7 set above. The registers make the pattern more distinct than the length alone.
    const std::string mark = std::string("\x00\x04\x00\x00", 4) + std::string("\x00\x00\x00\x07", 4);
    const std::size_t at = rec.find(mark);
    ASSERT_NE(at, std::string::npos);
    for (std::uint32_t n : {1u, 512u, 1023u, 1025u, 4096u}) {
      SCOPED_TRACE(n);
      std::string odd = rec.substr(0, at);
      for (int i = 0; i < 4; i++) odd.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
      // Puts n filler registers in place of the 1024 old ones and joins the rest on again, so the
      // histogram follows directly.
      odd += std::string(n, '\x05') + rec.substr(at + 4 + 1024);
      auto o = readSegStats(odd, 3);
      ASSERT_TRUE(o);
      EXPECT_FALSE(o->hll);
      ASSERT_TRUE(o->hist);
      EXPECT_EQ(o->hist->cum, hist->cum);
    }
  }

  // Without top entries, sketch or histogram.
  segStats bare;
  std::string b;
  appendSegStats(b, bare);
  auto bareBack = readSegStats(b, 0);
  ASSERT_TRUE(bareBack);
  EXPECT_TRUE(bareBack->top.empty());
  EXPECT_FALSE(bareBack->hll);
  EXPECT_FALSE(bareBack->hist);

  // A record cut anywhere, inside its range in particular, is an error, not
  // a range of zeros.
  for (std::size_t cut = 3; cut < rec.size(); cut++) {
    // The first cut leaves nothing of the record, the last one lacks a single byte of the final
    // bucket count.
    EXPECT_FALSE(readSegStats(std::string_view(rec).substr(0, cut), 3)) << cut;
  }
}

TEST(AttrSection, CutStatisticsLeaveTheAttributeWithout) {
  handMade h;
  std::string bytes = expected(h, 13);
  // Point the categorical entry's statistics at the last 6 bytes.
  const std::uint32_t dir = u32At(bytes, 6);
  // Six bytes cannot even hold the first u64 of a statistics record, so reading there must fail.
  const std::uint32_t at = static_cast<std::uint32_t>(bytes.size() - 6);
  // Steps over the 16 fixed directory bytes, the count, and the entry's id and block offset to
  // reach its statistics offset. The stored checksum no longer matches after this, and the parse
  // is still expected to succeed.
  std::memcpy(bytes.data() + dir + 16 + 4 + 8, &at, 4);
  auto ix = parseMmapSidecar(bytes);
  ASSERT_TRUE(ix);
  EXPECT_EQ((*ix)->statsFor(catP(5, "==", {"alpha"})), nullptr);
  // Losing the statistics must not cost the attribute its postings; probes answer as with an
  // intact record.
  EXPECT_TRUE((*ix)->coversProbe(catP(5, "==", {"alpha"})));
  EXPECT_EQ((*ix)->probeOffsets(catP(5, "==", {"alpha"})).values(), (std::vector<std::uint32_t>{16, 48, 80}));
}

TEST(AttrSection, MalformedBitmapRecordsAreRefused) {
  // Portable form without runs: cookie 12346, one container (key 0, count
  // 3), its offset, then the three values.
  auto record = [](std::vector<std::uint16_t> vals, std::uint16_t countMinusOne) {
    bytesOut o;
    o.u32(12346);
    o.u32(1);
    o.u16(0);
    o.u16(countMinusOne);
    // The values start at byte 16, behind cookie, container count, key with cardinality, and this
    // offset, four bytes each.
    o.u32(16);
    for (auto v : vals) o.u16(v);
    return o.b;
  };
  // A well-formed record has to pass first; otherwise the refusals below could come from a mistake
  // in the helper.
  ASSERT_TRUE(Bitmap::fromPortable(record({1, 3, 5}, 2)));
  EXPECT_EQ(Bitmap::fromPortable(record({1, 3, 5}, 2))->values(), (std::vector<std::uint32_t>{1, 3, 5}));
  struct tc {
    const char* name;
    std::string bytes;
  };
  const std::vector<tc> cases = {
      {"values out of order", record({5, 3, 1}, 2)},
      {"a value twice", record({1, 1, 2}, 2)},
      {"count past the bytes", record({1, 3, 5}, 3)},
      {"bytes past the set", record({1, 3, 5}, 2) + "x"},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(Bitmap::fromPortable(c.bytes)) << c.name;
}

// The in-place reader of array-only sets agrees with the whole decoding: on
// every form it reads it finds the same members, on every damaged record it
// reads nothing (fromPortable refuses those), and it leaves the other forms
// (bitsets, runs) to fromPortable.
TEST(AttrSection, InPlaceArraysAgreeWithDecoding) {
  // With runs set, optimize may store a container as runs where that is smaller, which gives the
  // cases that the in-place reader leaves alone.
  auto setOf = [](const std::vector<std::uint32_t>& v, bool runs) {
    Bitmap b;
    b.addMany(v.data(), v.size());
    if (runs) b.optimize();
    return b.portable();
  };
  std::vector<std::uint32_t> spread, dense, consecutive;
  // The members reach 290903, which spreads them over five containers of 65536 values with at most
  // 676 members each, few enough for arrays.
  for (std::uint32_t i = 0; i < 3000; i++) spread.push_back(i * 97);  // several containers
  // The highest member is 14997, so all 5000 share one container and exceed the 4096 that an array
  // may hold.
  for (std::uint32_t i = 0; i < 5000; i++) dense.push_back(i * 3);   // a bitset container
  for (std::uint32_t i = 0; i < 600; i++) consecutive.push_back(70000 + i);
  struct tc {
    const char* name;
    std::string bytes;
    bool inPlace;
  };
  const std::vector<tc> cases = {
      {"empty set", setOf({}, false), true},
      {"one member", setOf({7}, false), true},
      {"one member, high key", setOf({0xFFFFFFFFu}, false), true},
      {"several containers", setOf(spread, false), true},
      {"several containers, optimized", setOf(spread, true), true},
      {"bitset", setOf(dense, false), false},
      {"runs", setOf(consecutive, true), false},
      {"exactly 4096 in one container", setOf([] {
         std::vector<std::uint32_t> v;
         // The members end at 8190, inside one container. 4096 is the largest count that Roaring
         // still keeps as an array, so this is the upper edge of the in-place form.
         for (std::uint32_t i = 0; i < 4096; i++) v.push_back(2 * i);
         return v;
       }(), false), true},
      {"no bytes", "", false},
  };
  for (const auto& c : cases) {
    // Starts with two members to show that success appends to the vector and refusal leaves it as
    // it was.
    std::vector<std::uint32_t> got = {1, 2};
    const bool ok = Bitmap::appendPortableArrays(c.bytes, got);
    EXPECT_EQ(ok, c.inPlace) << c.name;
    if (!ok) {
      EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2})) << c.name;
      continue;
    }
    auto whole = Bitmap::fromPortable(c.bytes);
    ASSERT_TRUE(whole) << c.name;
    std::vector<std::uint32_t> want = {1, 2};
    for (auto v : whole->values()) want.push_back(v);
    EXPECT_EQ(got, want) << c.name;
  }
  // Damage anywhere: whatever the in-place reader accepts, the decoding
  // accepts with the same members.
  std::mt19937_64 rng(20270101);
  const std::vector<std::string> seeds = {setOf({7}, false), setOf({3, 9, 70000, 70001}, false),
                                          setOf(spread, false), setOf({1, 2, 3, 4, 5, 200000}, true)};
  int accepted = 0, refused = 0;
  for (int round = 0; round < 20000; round++) {
    std::string b = seeds[rng() % seeds.size()];
    // The generator has a fixed seed, so each run sees the same inputs. The cases overwrite one
    // byte, cut the record, append a byte, or flip one bit among the first twelve, where the
    // header is.
    switch (rng() % 4) {
      // The new byte may equal the old one and leave the record intact, so being accepted is no
      // failure in itself.
      case 0: b[rng() % b.size()] = static_cast<char>(rng()); break;
      case 1: b.resize(rng() % b.size()); break;
      case 2: b.push_back(static_cast<char>(rng())); break;
      default: b[rng() % std::min<std::size_t>(b.size(), 12)] ^= static_cast<char>(1 << (rng() % 8)); break;
    }
    std::vector<std::uint32_t> got;
    // A refusal is not compared with fromPortable, because a record with runs can be refused here
    // and still decode there.
    if (!Bitmap::appendPortableArrays(b, got)) {
      EXPECT_TRUE(got.empty());
      refused++;
      continue;
    }
    accepted++;
    auto whole = Bitmap::fromPortable(b);
    ASSERT_TRUE(whole) << round;
    EXPECT_EQ(got, whole->values()) << round;
  }
  // Both outcomes must occur often enough, or the loop could pass while testing only one of its
  // branches.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}

TEST(AttrSection, Cursor) {
  cursor three(std::string_view("abc", 3));
  EXPECT_EQ(three.u32(), 0u);
  EXPECT_TRUE(three.failed());
  EXPECT_EQ(three.status().error().message(), "unexpected end of data");
  EXPECT_EQ(three.u16(), 0u);  // sticky, though two bytes remain
  std::string b;
  // Announces 9 bytes while only the 5 of "short" follow.
  const std::uint32_t len = 9;
  b.append(reinterpret_cast<const char*>(&len), 4);
  b += "short";
  cursor c(b);
  EXPECT_TRUE(c.bytes().empty());
  EXPECT_TRUE(c.failed());
  std::string s;
  const std::uint32_t two = 2;
  s.append(reinterpret_cast<const char*>(&two), 4);
  s.append(8, '\x01');
  cursor sl(s);
  // The count is in values, the view in bytes: 2 values make 8 bytes.
  EXPECT_EQ(sl.u32SliceBytes().size(), 8u);
  EXPECT_FALSE(sl.failed());
  // A bitmap record that does not decode is an error of its own.
  std::string junk;
  const std::uint32_t four = 4;
  junk.append(reinterpret_cast<const char*>(&four), 4);
  junk += "xxxx";
  cursor bm(junk);
  EXPECT_FALSE(bm.bitmap());
  // The four announced bytes are all there, so the cursor has not run past the end; only the
  // decoding failed.
  EXPECT_FALSE(bm.failed());
}

}  // namespace
}  // namespace rovel::collections
