// Reads of converted segments: a payload published at open rebuilds every
// record of its segment, and a missing, damaged or unreadable payload fails
// the reads it must fail.
#include <gtest/gtest.h>

#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/col_test_util.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/key_directory.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {
namespace {

using namespace coltest;

struct converted {
  std::shared_ptr<Segment> seg;
  std::vector<std::uint32_t> offs;
};

// The columns of the two rows at offs: "Cpus" 8 and 16, "Owner" "ann" in
// row 0's cold tail; compressed with blocks (null: the identity codec, the
// older form), marked as the region codec's otherwise.
colSegment TwoRows(wire::InternTable& t, const std::vector<std::uint32_t>& offs, const Codec* blocks) {
  const std::uint32_t cpus = t.Intern("Cpus"), owner = t.Intern("Owner");
  colBuildOptions o;
  o.schema = std::make_shared<const adSchema>(layoutStoredSchema({F(cpus, kFieldInt, 4)}));
  o.hot = {0};
  colBuild b(blocks != nullptr ? blocks : IdentityCodec(), o);
  b.feed(offs[0], Rec({{cpus, NInt(8)}, {owner, NStr("ann")}}));
  b.feed(offs[1], Rec({{cpus, NInt(16)}}));
  colSegment cs = makeColSegment(b.finish(), {});
  cs.regionCodec = blocks != nullptr;
  return cs;
}

colNamer NamerOf(const wire::InternTable& t) {
  return [&t](std::uint32_t id) {
    auto [n, ok] = t.Name(id);
    return ok ? std::optional<std::string_view>(n) : std::nullopt;
  };
}

// A segment of two remnant records (each keeping "Key") whose "Cpus" and
// "Owner" live in the payload, the payload made by mutate (which may spoil
// it) and, when plainAfter, a plain record between the rows and the payload;
// its blocks as TwoRows makes them.
converted Convert(Collection& c, const std::function<std::string(std::string)>& mutate, bool plainAfter = false,
                  std::uint32_t remnantFlags = kFlagColumnar, const Codec* blocks = nullptr) {
  wire::InternTable& t = c.intern();
  const std::uint32_t key = t.Intern("Key");
  converted out;
  out.seg = Segment::NewMemory(0, 1 << 16, IdentityCodec());
  for (int i = 0; i < 2; i++) {
    auto off = out.seg->appendFlagged(1, kNoSeg, 0, "k" + std::to_string(i), remnantFlags,
                                      Rec({{key, NStr("k" + std::to_string(i))}}));
    EXPECT_TRUE(off);
    out.offs.push_back(*off);
  }
  // The last row is then followed by a record, not by a marker.
  if (plainAfter) {
    EXPECT_TRUE(out.seg->appendFlagged(2, kNoSeg, 0, "later", 0, Rec({{key, NStr("x")}})));
  }
  EXPECT_TRUE(out.seg->appendMarkerBody(2, "12345678"));
  const std::string payload = marshalColPayload(TwoRows(t, out.offs, blocks), NamerOf(t));
  EXPECT_TRUE(out.seg->appendCol(mutate(payload)));
  return out;
}

std::vector<std::string> Names(const Collection& c, std::string_view rec) {
  std::vector<std::string> out;
  EXPECT_TRUE(wire::Ad(rec).ForEach([&](std::uint32_t id, std::string_view) {
    out.emplace_back(c.internTable().Name(id).first);
    return true;
  }));
  return out;
}

TEST(ColPublish, PublishedSegmentRebuildsItsRecords) {
  auto c = Collection::New(Options{});
  ASSERT_TRUE(c);
  auto cv = Convert(**c, [](std::string p) { return p; });
  Segment& seg = *cv.seg;
  const std::string_view arena(seg.data(), seg.used());
  // Before publication a remnant cannot be read.
  std::string scratch;
  auto before = recordWireIn(nullptr, false, arena, cv.offs[0], seg.codec(), scratch);
  ASSERT_FALSE(before);
  EXPECT_TRUE(base::Is(before.error(), ErrColNoPayload));

  ASSERT_TRUE((*c)->publishColNative(cv.seg.get(), 0, 0));
  ASSERT_NE(seg.colNative.load(), nullptr);
  EXPECT_FALSE(seg.colDamaged.load());
  StoredBody b0 = segStoredOrReassembledWhy(seg, arena, cv.offs[0], false);
  ASSERT_EQ(b0.why, kReasonNone);
  EXPECT_EQ(Names(**c, b0.body), (std::vector<std::string>{"Key", "Cpus", "Owner"}));
  StoredBody b1 = segStoredOrReassembledWhy(seg, arena, cv.offs[1], false);
  ASSERT_EQ(b1.why, kReasonNone);
  EXPECT_EQ(Names(**c, b1.body), (std::vector<std::string>{"Key", "Cpus"}));
  EXPECT_EQ(*wire::Ad(b1.body).Lookup((*c)->intern().Intern("Cpus")), NInt(16));
  // Publishing again changes nothing.
  auto nat = seg.colNative.load();
  ASSERT_TRUE((*c)->publishColNative(cv.seg.get(), 0, 0));
  EXPECT_EQ(seg.colNative.load(), nat);
}

TEST(ColPublish, PayloadsThatFailTheirChecks) {
  auto c = Collection::New(Options{});
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    std::function<std::string(std::string)> mutate;
    bool plainAfter;
    std::uint32_t remnantFlags;
    std::string err;  // publication error; empty: none
    bool damaged;
    const base::Error* readErr;  // of the first record; null: reads
  };
  const auto version6 = [](std::string p) {
    p[4] = 6;
    return p;
  };
  const std::vector<Case> cases = {
      {"sound", [](std::string p) { return p; }, false, kFlagColumnar, "", false, nullptr},
      {"an unreadable version", version6, false, kFlagColumnar,
       "segment : collections: columnar payload format version is not one this build reads: version 6, "
       "this build reads 0-5",
       false, &ErrColNoPayload},
      {"malformed", [](std::string p) { return p.substr(0, p.size() / 2); }, false, kFlagColumnar, "", true,
       &ErrColPayloadBad},
      // Without a marker after the last row, the rows do not fit the frames.
      {"a record after the rows", [](std::string p) { return p; }, true, kFlagColumnar, "", true,
       &ErrColPayloadBad},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto cv = Convert(**c, cs.mutate, cs.plainAfter, cs.remnantFlags);
    auto st = (*c)->publishColNative(cv.seg.get(), 0, 0);
    if (cs.err.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), cs.err);
      EXPECT_TRUE(base::Is(st.error(), ErrColPayloadVersion));
    }
    EXPECT_EQ(cv.seg->colDamaged.load(), cs.damaged);
    const std::string_view arena(cv.seg->data(), cv.seg->used());
    std::string scratch;
    auto got = recordWireIn(cv.seg->colNative.load().get(), cv.seg->colDamaged.load(), arena, cv.offs[0],
                            cv.seg->codec(), scratch);
    if (cs.readErr == nullptr) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), *cs.readErr)) << got.error().message();
    }
  }
}

// Each form of the columns is read with the codec it names: a payload or a
// sidecar copy of the older form with the segment's codec, one of the
// region form with the store's region codec; either way the cold tail of
// row 0 decodes.
TEST(ColPublish, EachFormReadsWithTheCodecItNames) {
  auto c = Collection::New(Options{});
  ASSERT_TRUE(c);
  const Codec* region = (*c)->regionCodec();
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region, (*c)->regionCodec());
  EXPECT_NE(region, IdentityCodec());
  const std::uint32_t owner = (*c)->intern().Intern("Owner");
  struct Case {
    const char* name;
    bool copy;  // a sidecar column section, not a payload record
    bool regionForm;
  };
  const std::vector<Case> cases = {
      {"older payload", false, false},
      {"region payload", false, true},
      {"older copy", true, false},
      {"region copy", true, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const Codec* blocks = cs.regionForm ? region : nullptr;
    auto cv = Convert(**c, [](std::string p) { return p; }, false, kFlagColumnar, blocks);
    std::shared_ptr<const colSegment> form;
    if (cs.copy) {
      std::string body;
      ASSERT_TRUE(appendColSegmentAs(body, TwoRows((*c)->intern(), cv.offs, blocks), NamerOf((*c)->intern()), 1));
      const auto used = static_cast<std::uint32_t>(cv.seg->used());
      (*c)->adoptColCopy(*cv.seg, wrapColSection(body, used, cs.regionForm));
      ASSERT_EQ(cv.seg->colNative.load(), nullptr);
      form = cv.seg->colblk.load();
    } else {
      ASSERT_TRUE((*c)->publishColNative(cv.seg.get(), 0, 0));
      ASSERT_NE(cv.seg->colNative.load(), nullptr);
      form = cv.seg->colblk.load();
    }
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->regionCodec, cs.regionForm);
    ASSERT_FALSE(form->blocks.empty());
    for (const auto& b : form->blocks) EXPECT_EQ(b->codec, cs.regionForm ? region : cv.seg->codec());
    BlockCache::Bytes hold;
    auto node = form->blocks[0]->escapedNode(0, owner, nullptr, &hold);
    ASSERT_TRUE(node) << node.error().message();
    ASSERT_TRUE(*node);
    EXPECT_EQ(**node, NStr("ann"));
    if (!cs.copy) {
      const std::string_view arena(cv.seg->data(), cv.seg->used());
      std::string scratch;
      auto whole = recordWireIn(cv.seg->colNative.load().get(), false, arena, cv.offs[0], cv.seg->codec(), scratch);
      ASSERT_TRUE(whole) << whole.error().message();
      EXPECT_EQ(Names(**c, *whole), (std::vector<std::string>{"Key", "Cpus", "Owner"}));
    }
  }
}

TEST(ColPublish, RecordsWithoutRowsAndPlainRecords) {
  auto c = Collection::New(Options{});
  ASSERT_TRUE(c);
  auto cv = Convert(**c, [](std::string p) { return p; });
  // A flagged record and a plain one the payload has no rows for.
  const std::uint32_t key = (*c)->intern().Intern("Key");
  const std::string plain = Rec({{key, NStr("p")}});
  // Appended after the payload: the rows still end at the marker.
  auto stray = cv.seg->appendFlagged(3, kNoSeg, 0, "s", kFlagColumnar, plain);
  auto whole = cv.seg->appendFlagged(3, kNoSeg, 0, "p", 0, plain);
  ASSERT_TRUE(stray && whole);
  ASSERT_TRUE((*c)->publishColNative(cv.seg.get(), 0, 0));
  const std::string_view arena(cv.seg->data(), cv.seg->used());
  std::string scratch;
  auto nat = cv.seg->colNative.load();
  ASSERT_NE(nat, nullptr);
  auto got = recordWireIn(nat.get(), false, arena, *stray, cv.seg->codec(), scratch);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrColNoRow));
  got = recordWireIn(nat.get(), false, arena, *whole, cv.seg->codec(), scratch);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, plain);
}


// A segment with an attribute dictionary whose payload keeps dictionary ids
// (no names table): remnants keyed by dictionary ids, "Owner" in the cold
// tail of row 0 under its dictionary id.
struct dictConverted {
  std::shared_ptr<Segment> seg;
  std::vector<std::uint32_t> offs;
  std::vector<std::string> dictNames;
};

dictConverted ConvertWithDict(Collection& c) {
  wire::InternTable& t = c.intern();
  const std::uint32_t key = t.Intern("Key"), cpus = t.Intern("Cpus"), owner = t.Intern("Owner");
  dictConverted out;
  // Dictionary ids chosen to differ from the interned ones.
  out.dictNames = {"Pad0", "Pad1", "Pad2", "Pad3", "Pad4", "Owner", "Cpus", "Key"};
  const auto local = [&](std::uint32_t id) -> std::optional<std::uint32_t> {
    auto [name, ok] = t.Name(id);
    for (std::uint32_t i = 0; ok && i < out.dictNames.size(); i++)
      if (out.dictNames[i] == name) return i;
    return std::nullopt;
  };
  EXPECT_NE(*local(owner), owner);
  EXPECT_NE(*local(cpus), cpus);
  out.seg = Segment::NewMemory(0, 1 << 16, IdentityCodec());
  std::string dict;
  EXPECT_TRUE(out.seg->appendDict(appendSegDict(dict, out.dictNames)));
  for (int i = 0; i < 2; i++) {
    auto off = out.seg->appendFlagged(1, kNoSeg, 0, "k" + std::to_string(i), kFlagColumnar,
                                      Rec({{*local(key), NStr("k" + std::to_string(i))}}));
    EXPECT_TRUE(off);
    out.offs.push_back(*off);
  }
  EXPECT_TRUE(out.seg->appendMarkerBody(2, "12345678"));
  colBuildOptions o;
  o.schema = std::make_shared<const adSchema>(layoutStoredSchema({F(cpus, kFieldInt, 4)}));
  o.hot = {0};
  o.toLocal = local;
  colBuild b(IdentityCodec(), o);
  b.feed(out.offs[0], Rec({{cpus, NInt(8)}, {owner, NStr("ann")}}));
  b.feed(out.offs[1], Rec({{cpus, NInt(16)}}));
  colSegment cs = makeColSegment(b.finish(), {});
  cs.dictKeyed = true;
  const std::string payload = marshalColPayload(cs, [&t](std::uint32_t id) {
    auto [n, ok] = t.Name(id);
    return ok ? std::optional<std::string_view>(n) : std::nullopt;
  });
  EXPECT_TRUE(out.seg->appendCol(payload));
  return out;
}

TEST(ColPublish, APayloadKeyedByTheSegmentDictionaryReadsThroughIt) {
  auto c = Collection::New(Options{});
  ASSERT_TRUE(c);
  auto cv = ConvertWithDict(**c);
  Segment& seg = *cv.seg;
  EXPECT_EQ(publishSegDictAt(&seg, 0, 0), 1);
  ASSERT_NE(seg.dict.load(), nullptr);
  ASSERT_TRUE((*c)->publishColNative(&seg, 0, 0));
  auto nat = seg.colNative.load();
  ASSERT_NE(nat, nullptr);
  EXPECT_FALSE(seg.colDamaged.load());
  // Every block carries the dictionary's translation, and the table knows
  // the form as the segment's columns.
  const std::uint32_t owner = (*c)->intern().Intern("Owner");
  ASSERT_NE(nat->seg.blocks[0]->remap, nullptr);
  EXPECT_EQ(nat->seg.blocks[0]->remap->toStored.at(owner), 5u);
  EXPECT_EQ(seg.colblk.load().get(), &nat->seg);
  // The record comes back keyed by dictionary ids: the column field through
  // the name it has in the dictionary, the cold-tail entry unchanged.
  const std::string_view arena(seg.data(), seg.used());
  std::string scratch;
  auto got = recordWireIn(nat.get(), false, arena, cv.offs[0], seg.codec(), scratch);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> names;
  ASSERT_TRUE(wire::Ad(*got).ForEach([&](std::uint32_t id, std::string_view) {
    names.push_back(id < cv.dictNames.size() ? cv.dictNames[id] : "?");
    return true;
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"Key", "Cpus", "Owner"}));
  // The cold tail's cell is found by its current id.
  BlockCache::Bytes hold;
  auto node = nat->seg.blocks[0]->escapedNode(0, owner, nat->cache, &hold);
  ASSERT_TRUE(node);
  ASSERT_TRUE(*node);
  EXPECT_EQ(**node, NStr("ann"));
}

TEST(ColPublish, DictionaryRemapBinding) {
  auto c = Collection::New(Options{});
  ASSERT_TRUE(c);
  auto cv = ConvertWithDict(**c);
  const std::string_view arena(cv.seg->data(), cv.seg->used());
  auto off = firstFrameFlagged(*cv.seg, kFlagsColPayload);
  ASSERT_TRUE(off);
  const std::string_view body = recBody(arena, *off, nullptr).body;
  const auto parse = [&] {
    auto p = unmarshalColPayload(body, *IdentityCodec(),
                                 [&](std::string_view n) { return (*c)->intern().Intern(n); });
    EXPECT_TRUE(p);
    return std::move(*p);
  };
  // Cold tails need a dictionary; without one the binding fails.
  colSegment keyed = parse();
  ASSERT_TRUE(keyed.dictKeyed);
  EXPECT_TRUE(hasColdTail(keyed));
  EXPECT_FALSE((*c)->bindDictRemap(keyed, nullptr));
  EXPECT_EQ(keyed.blocks[0]->remap, nullptr);
  ASSERT_EQ(publishSegDictAt(cv.seg.get(), 0, 0), 1);
  EXPECT_TRUE((*c)->bindDictRemap(keyed, cv.seg->dict.load().get()));
  EXPECT_EQ(keyed.blocks[0]->remap->toCurrent.at(7), (*c)->intern().Intern("Key"));
  // A payload with its own names table keeps its translation.
  colSegment own = parse();
  own.dictKeyed = false;
  EXPECT_TRUE((*c)->bindDictRemap(own, cv.seg->dict.load().get()));
  EXPECT_EQ(own.blocks[0]->remap, nullptr);
}

TEST(ColPublish, BlocksOfATableShareCanonicalSchemasAndListFieldsAreNoted) {
  auto c = Collection::New(Options{});
  ASSERT_TRUE(c);
  const std::uint32_t tags = (*c)->intern().Intern("Tags");
  // The second payload holds a list column "Tags" in its block.
  const auto listBytes = std::make_shared<const std::string>("zz");
  auto a = Convert(**c, [](std::string p) { return p; });
  EXPECT_TRUE((*c)->knownListFields()->empty());
  ASSERT_TRUE((*c)->publishColNative(a.seg.get(), 0, 0));
  EXPECT_TRUE((*c)->knownListFields()->empty());
  auto b = Convert(**c, [&](std::string p) {
    auto got = unmarshalColPayload(p, *IdentityCodec(),
                                   [&](std::string_view n) { return (*c)->intern().Intern(n); });
    EXPECT_TRUE(got);
    blockExt& e = got->blocks[0]->xw();
    e.listNames = {"Tags"};
    e.listIDs = {tags};
    e.listKeep = listBytes;
    e.listComp = *listBytes;
    return marshalColPayload(*got, [&](std::uint32_t id) {
      auto [n, ok] = (*c)->intern().Name(id);
      return ok ? std::optional<std::string_view>(n) : std::nullopt;
    });
  });
  ASSERT_TRUE((*c)->publishColNative(b.seg.get(), 0, 0));
  auto na = a.seg->colNative.load(), nb = b.seg->colNative.load();
  ASSERT_TRUE(na && nb);
  // Two payloads read apart get one schema object.
  EXPECT_EQ(na->seg.blocks[0]->schema.get(), nb->seg.blocks[0]->schema.get());
  EXPECT_EQ(*(*c)->knownListFields(), std::vector<std::uint32_t>{tags});
  EXPECT_EQ(b.seg->colblk.load().get(), &nb->seg);
}

}  // namespace
}  // namespace rovel::collections
