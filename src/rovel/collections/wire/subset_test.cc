/*
 * Runs the subset and merge operations on small records and compares the result, mostly as text
 * decoded back from the output bytes. Sources come from encoded text or hand-written bytes, and
 * callbacks record what an operation offers them. The expected texts fix the order of the
 * attributes as well as their values, since each operation promises its own order. Several tests
 * pass one scratch to successive calls, so state left over from an earlier call would show up as a
 * wrong result.
 */
#include "rovel/collections/wire/subset.h"

#include <gtest/gtest.h>

#include <set>

#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/refs.h"
#include "rovel/collections/wire/seal.h"
#include "rovel/collections/wire/test_util.h"

namespace rovel::wire {
namespace {

using testing::XorSealer;
using testing::Hex;
using testing::MustRecord;

// A failed encode marks the test as failed but does not stop it; the caller then works on whatever
// was written to out.
std::string Inline(std::string_view text, const HotNameSet* hot = nullptr) {
  std::string out;
  EXPECT_TRUE(EncodeInlineWithHot(out, MustRecord(text).get(), hot).has_value());
  return out;
}

// A record that does not decode becomes a text starting with "error: ", so the comparison in the
// caller fails and shows the reason.
std::string Text(std::string_view ad) {
  auto r = DecodeInline(ad);
  return r ? (*r)->String() : "error: " + r.error().message();
}

// The delta source and the source with a hot table must give the same nine header bytes, with the
// body carried over unchanged. The count 2 fills five bytes as 82 80 80 80 00, and the leading "p"
// shows that output is appended.
TEST(WireSubset, NoPredicateCopiesEveryEntry) {
  const HotNameSet hot = {"b"};
  std::string src;
  ASSERT_TRUE(EncodeInlineDeltaSealed(src, MustRecord("[ a = 1; b = \"x\" ]").get(), {}, nullptr).has_value());
  for (const std::string& s : {src, Inline("[ a = 1; b = \"x\" ]", &hot)}) {
    std::string out = "p";
    ASSERT_TRUE(AppendAdSubsetInline(out, s, {}, nullptr));
    Ad ad(s);
    EXPECT_EQ(Hex(out.substr(1)), "CA 01 02 00 82 80 80 80 00 " + Hex(ad.SplitBody().body));
  }
}

// Without a sealer the sealed attribute disappears and the count must follow: three entries are
// read, two are written, and AttrCount reads 2 from the patched header.
TEST(WireSubset, SealedValuesOpenOrDrop) {
  XorSealer sealer;
  std::string src;
  auto isS = [](std::string_view n) { return n == "s"; };
  ASSERT_TRUE(EncodeInlineWithHotSealed(src, MustRecord("[ a = 1; s = 2; c = 3 ]").get(), nullptr, isS, &sealer)
                  .has_value());
  std::string opened, dropped;
  ASSERT_TRUE(AppendAdSubsetInline(opened, src, {}, &sealer));
  ASSERT_TRUE(AppendAdSubsetInline(dropped, src, {}, nullptr));
  EXPECT_EQ(Text(opened), "[a = 1; s = 2; c = 3]");
  EXPECT_EQ(Text(dropped), "[a = 1; c = 3]");
  EXPECT_EQ(Ad(dropped).AttrCount(), 2u);
}

TEST(WireSubset, HotFirst) {
  const HotNameSet hot = {"c", "a"};
  const std::string src = Inline("[ b = 2; c = 3; d = 4; a = 1 ]", &hot);
  auto keep = [](std::string_view n, std::string_view) { return n != "d"; };
  const struct {
    int64_t wanted;
    const char* want;
  } cases[] = {
      {0, "[c = 3; a = 1; b = 2]"},      // plain subset, stored order (hot entries lead the body)
      {3, "[c = 3; a = 1; b = 2]"},      // hot pass short of wanted: the body adds b
      {2, "[c = 3; a = 1]"},             // hot pass found all: the body is not read
  };
  SubsetScratch scratch;
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendAdSubsetInlineHotFirst(out, src, keep, c.wanted, scratch, nullptr));
    EXPECT_EQ(Text(out), c.want) << c.wanted;
  }
  // A hot table naming one entry twice writes it once.
  std::string twice = src;
  const size_t pairs = 4;  // CA 01 02 | hot count at 3
  ASSERT_EQ(twice[3], 2);
  // Builds a table of three pairs by repeating the first one: the copied count byte becomes 3,
  // then the first pair is added, then everything after the old count. Offsets are measured from
  // the start of the body, so the longer table does not shift them.
  std::string dup = twice.substr(0, pairs);
  dup[3] = 3;
  size_t p = pairs;
  uint64_t h = 0, off = 0;
  ASSERT_TRUE(internal::ReadUvarint(twice, &p, &h));
  ASSERT_TRUE(internal::ReadUvarint(twice, &p, &off));
  dup += twice.substr(pairs, p - pairs);
  dup += twice.substr(pairs);
  std::string out;
  // The empty keep accepts all four attributes and 9 is more than the record holds, so the hot
  // pass falls short of wanted and the body is read for b and d.
  ASSERT_TRUE(AppendAdSubsetInlineHotFirst(out, dup, {}, 9, scratch, nullptr));
  EXPECT_EQ(Text(out), "[c = 3; a = 1; b = 2; d = 4]");  // c named twice, written once
}

// The source stores c before b and b before a, so each referenced attribute has already gone by
// when its name becomes wanted. Only a further pass can pick it up, which is why the output order
// is a, b, c.
TEST(WireSubset, ClosedOverReferences) {
  const std::string src = Inline("[ z = 0; c = 7; b = c; a = b + 1; d = 9 ]");
  std::set<std::string> wantSet = {"a"};
  std::set<std::string> met;
  int passes = 0;
  auto want = [&](std::string_view name, uint32_t hash, std::string_view) {
    EXPECT_EQ(hash, NameHash32Bytes(name));
    // z stands first in the body and is never wanted, so it is offered once in each pass and
    // serves as the pass counter.
    if (name == "z") ++passes;
    const bool w = wantSet.contains(std::string(name));
    if (w) met.insert(std::string(name));
    return w;
  };
  auto note = [&](std::string_view node) {
    std::vector<std::string_view> names;
    AppendNodeRefNames(node, names);
    bool grew = false;
    for (auto n : names) grew |= wantSet.insert(std::string(n)).second;
    return grew;
  };
  // met is a subset of wantSet, so the difference cannot be negative. After the first pass wantSet
  // holds a and b while met holds a, which leaves 1 pending.
  auto pending = [&]() { return static_cast<int64_t>(wantSet.size() - met.size()); };
  SubsetScratch scratch;
  std::string out;
  ASSERT_TRUE(AppendAdSubsetInlineRefs(out, src, want, note, pending, 1, nullptr, scratch));
  EXPECT_EQ(Text(out), "[a = (b + 1); b = c; c = 7]");
  // a adds b, b adds c, c adds nothing: the third pass ends the loop.
  EXPECT_EQ(passes, 3);
}

// The expected texts also fix the spelling of names. An update of a base attribute keeps the
// base's key (B = 3 from b = 3), while an attribute held only by updates takes the key of the last
// one (c = 2 after C = 1).
TEST(WireMerge, Examples) {
  const struct {
    const char* name;
    const char* base;
    std::vector<const char*> updates;
    std::vector<std::string_view> deletes;
    const char* want;
  } cases[] = {
      {"update in place, append new", "[ A = 1; B = 2 ]", {"[ b = 3; C = 4 ]"}, {}, "[A = 1; B = 3; C = 4]"},
      {"last update wins", "[ A = 1 ]", {"[ C = 1 ]", "[ c = 2 ]"}, {}, "[A = 1; c = 2]"},
      {"delete wins", "[ A = 1; B = 2 ]", {"[ b = 3 ]", "[ B = 4; D = 5 ]"}, {"b"}, "[A = 1; D = 5]"},
      {"no updates", "[ A = 1; B = 2 ]", {}, {}, "[A = 1; B = 2]"},
  };
  MergeScratch scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ups;
    for (const char* u : c.updates) {
      std::string d;
      ASSERT_TRUE(EncodeInlineDeltaSealed(d, MustRecord(u).get(), {}, nullptr).has_value());
      ups.push_back(d);
    }
    // The views are taken once ups has stopped growing. Adding a string can move the earlier ones,
    // and a short string may hold its bytes inside itself, so an earlier view could dangle.
    std::vector<std::string_view> views(ups.begin(), ups.end());
    std::string out;
    ASSERT_TRUE(AppendAdPatchedInline(out, Inline(c.base), views, c.deletes, scratch));
    EXPECT_EQ(Text(out), c.want);
    EXPECT_EQ(static_cast<uint8_t>(out[2]), FlagInlineNames);
    scratch.Release();
    EXPECT_TRUE(scratch.names.empty());
  }
}

// An updated name is written once, at its first place in the base, and later entries of that name
// are dropped. With no updates nothing is folded together, so all three entries remain.
TEST(WireMerge, BaseHoldingANameTwice) {
  // [ x = 1; y = 2; x = 3 ] built by hand: records from the parser hold a name once.
  const std::string base = testing::Unhex("CA 01 02 00 03 01 78 04 02 01 79 04 04 01 78 04 06");
  const std::string upd = Inline("[ X = 9 ]");
  MergeScratch scratch;
  std::string out;
  const std::string_view ups[] = {upd};
  ASSERT_TRUE(AppendAdMergedInline(out, base, ups, scratch));
  EXPECT_EQ(Text(out), "[x = 9; y = 2]");
  out.clear();
  ASSERT_TRUE(AppendAdMergedInline(out, base, {}, scratch));
  EXPECT_EQ(Ad(out).AttrCount(), 3u);
}

TEST(WireMerge, RefusedSources) {
  InternTable table;
  std::string interned;
  ASSERT_TRUE(Encode(interned, MustRecord("[ a = 1 ]").get(), table).has_value());
  const std::string good = Inline("[ a = 1 ]");
  const std::string standalone = testing::Unhex("CA 01 03 00 00 00");
  // Cutting the last byte damages only the value of a. The header and the count still read well,
  // so the failure comes at the entry itself.
  const std::string truncated = good.substr(0, good.size() - 1);
  MergeScratch scratch;
  for (const std::string& bad : {interned, standalone, truncated}) {
    std::string out = "dst";
    const std::string_view ups[] = {bad};
    const std::string_view goodUps[] = {good};
    // Each bad record is tried both as an update and as the base, because the two are read at
    // different points of the merge. The text "dst" must survive both.
    EXPECT_FALSE(AppendAdMergedInline(out, good, ups, scratch));
    EXPECT_FALSE(AppendAdMergedInline(out, bad, goodUps, scratch));
    if (bad != standalone) {
      EXPECT_FALSE(AppendAdSubsetInline(out, bad, {}, nullptr));
    }
    EXPECT_EQ(out, "dst");
  }
}

// The reference to b is stored as an id in the interned source, so equal texts show that names
// inside values are rewritten as well as keys. An inline source needs no resolver; an interned one
// is refused without it.
TEST(WireSubset, FromEitherKeyForm) {
  InternTable table;
  const auto tree = MustRecord("[ a = b; c = 2 ]");
  std::string interned;
  ASSERT_TRUE(Encode(interned, tree.get(), table).has_value());
  auto keep = [](std::string_view n, std::string_view) { return n == "a"; };
  SubsetScratch scratch;
  std::string out;
  ASSERT_TRUE(AppendAdSubsetInlineFromInterned(out, interned, tableResolver(&table), keep, scratch, nullptr));
  EXPECT_EQ(Text(out), "[a = b]");
  out.clear();
  ASSERT_TRUE(AppendAdSubsetInlineFromInterned(out, Inline("[ a = b; c = 2 ]"), nullptr, keep, scratch, nullptr));
  EXPECT_EQ(Text(out), "[a = b]");
  EXPECT_FALSE(AppendAdSubsetInlineFromInterned(out, interned, nullptr, keep, scratch, nullptr));
}

}  // namespace
}  // namespace rovel::wire
