// CurrentTime proofs: every write path marks the segment it writes to, windows
// are free of CurrentTime only where proven, and proof scans cover what the
// writer did not check.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rovel/collections/format/frame.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/ct_proof.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"

namespace rovel::collections {
namespace {

using testing::ParseAd;

std::unique_ptr<Collection> Make(bool appendOnly, bool inlineNames = false) {
  Options o;
  o.Shards = 1;
  o.AppendOnly = appendOnly;
  o.SegmentSize = 1024;
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c.has_value());
  if (inlineNames) (*c)->setInlineForOpen(true);
  return std::move(*c);
}

void Fill(Collection& c, int from, int n) {
  for (int i = from; i < from + n; i++)
    ASSERT_TRUE(c.Put("k" + std::to_string(i), ParseAd("[ Y = " + std::to_string(i) + "; Pad = \"" +
                                                       std::string(60, 'p') + "\" ]")));
}

std::vector<bool> CtFree(const Collection& c) {
  std::vector<bool> out;
  auto snap = c.shard(0).snapshot();
  for (const SegWindow& w : snap.windows) out.push_back(w.ctFree);
  return out;
}

TEST(CTProof, InlineNamePreTest) {
  const struct {
    std::string bytes;
    bool want;
  } cases[] = {
      {std::string("\x0b") + "CurrentTime", true},
      {std::string("xx\x0b") + "cURRENTtIME" + "yy", true},
      {std::string("\x0b") + "CurrentTim", false},  // cut short
      {std::string("\x0a") + "CurrentTime", false},  // wrong length byte
      {std::string("\x0b") + "CurrentTim@", false},  // '@' is not 'e' in another case
      {std::string("\x0b\x0b") + "CurrentTime", true},  // a false start, then the name
      {"", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(mayHoldInlineName(tc.bytes, "CurrentTime"), tc.want) << tc.bytes;
}

// The old form of a bracketed record: one assignment a line, no brackets.
std::string OldForm(const std::string& t) {
  std::string old = t.substr(2, t.size() - 4);
  for (auto at = old.find("; "); at != std::string::npos; at = old.find("; ")) old.replace(at, 2, "\n");
  return old;
}

// Each write path, in both name forms: a record naming CurrentTime in any case
// marks the segment; one that only holds the letters in a string value does not.
TEST(CTProof, EveryWritePathMarksTheSegment) {
  using writeFn = std::function<void(Collection&, const std::string& key, const std::string& text)>;
  const struct {
    const char* name;
    writeFn write;
  } paths[] = {
      {"Put", [](Collection& c, const std::string& k, const std::string& t) { ASSERT_TRUE(c.Put(k, ParseAd(t))); }},
      {"Update",
       [](Collection& c, const std::string& k, const std::string& t) {
         ASSERT_TRUE(c.Update({AdUpdate{k, ParseAd(t)}}));
       }},
      {"transaction",
       [](Collection& c, const std::string& k, const std::string& t) {
         auto tx = c.Begin();
         tx->Put(k, ParseAd(t));
         ASSERT_EQ(tx->Commit().Committed, 1);
       }},
      {"old text",
       [](Collection& c, const std::string& k, const std::string& t) {
         ASSERT_TRUE(c.UpdateOld({OldAdUpdate{k, OldForm(t)}}));
       }},
      {"old text staged",
       [](Collection& c, const std::string& k, const std::string& t) {
         // Encoded as it is staged, the mark worked out then.
         auto tx = c.Begin();
         ASSERT_TRUE(tx->PutOld(k, OldForm(t)));
         ASSERT_EQ(tx->Commit().Committed, 1);
       }},
  };
  const struct {
    const char* text;
    bool names;
  } recs[] = {
      {"[ Y = 1; currenttime = 5 ]", true},
      {"[ Y = 1; CURRENTTIME = 5 ]", true},
      {"[ Y = 1; S = \"\x0b" "CurrentTime\" ]", false},
      {"[ Y = 1 ]", false},
  };
  for (const auto& p : paths) {
    for (bool inl : {false, true}) {
      for (const auto& r : recs) {
        SCOPED_TRACE(::testing::Message() << p.name << (inl ? " inline " : " interned ") << r.text);
        auto c = Make(false, inl);
        p.write(*c, "a", r.text);
        auto snap = c->shard(0).snapshot();
        ASSERT_EQ(snap.windows.size(), 1u);
        EXPECT_EQ(snap.windows[0].seg->ctDefines.load(), r.names);
        EXPECT_EQ(snap.windows[0].ctFree, !r.names);
        EXPECT_EQ(c->ctAllProven(), !r.names);
      }
    }
  }
  // A stored body written as it is.
  auto c = Make(false);
  std::string enc;
  ASSERT_TRUE(c->encodeAdInto(enc, ParseAd("[ CurrentTime = 1 ]").get()));
  std::string body;
  c->codec()->Compress(body, enc);
  ASSERT_TRUE(c->putBody("b", body));
  EXPECT_FALSE(c->ctAllProven());
}

TEST(CTProof, NewSegmentsAreProvenWithoutAScan) {
  for (bool appendOnly : {false, true}) {
    SCOPED_TRACE(appendOnly);
    auto c = Make(appendOnly);
    Fill(*c, 0, 40);
    const std::vector<bool> free = CtFree(*c);
    ASSERT_GE(free.size(), 3u);
    for (bool f : free) EXPECT_TRUE(f);
    EXPECT_TRUE(c->ctAllProven());
    EXPECT_EQ(c->ctUnprovenSegments(), 0);
  }
}

// One record naming CurrentTime: in an append-only table only its segment
// loses the folded form; elsewhere every window of the shard does.
TEST(CTProof, ADefiningRecordAndItsShard) {
  for (bool appendOnly : {false, true}) {
    SCOPED_TRACE(appendOnly);
    auto c = Make(appendOnly);
    Fill(*c, 0, 20);
    ASSERT_TRUE(c->Put("ct", ParseAd("[ Y = 1; currentTime = 3 ]")));
    Fill(*c, 100, 20);
    const std::vector<bool> free = CtFree(*c);
    int notFree = 0;
    for (bool f : free) notFree += f ? 0 : 1;
    EXPECT_EQ(notFree, appendOnly ? 1 : static_cast<int>(free.size()));
    EXPECT_EQ(c->ctUnprovenSegments(), notFree);
    EXPECT_FALSE(c->ctAllProven());
  }
}

// Segments the writer did not track (as when loaded at open) are proven by
// scans: a folded query proves them, opened segments only when asked to.
TEST(CTProof, ScansProveWhatTheWriterDidNotCheck) {
  auto c = Make(true);
  Fill(*c, 0, 20);
  ASSERT_TRUE(c->Put("ct", ParseAd("[ Y = 1; CurrentTime = 3 ]")));
  Fill(*c, 100, 20);
  std::vector<std::shared_ptr<Segment>> segs;
  {
    auto snap = c->shard(0).snapshot();
    for (const SegWindow& w : snap.windows) segs.push_back(w.seg);
  }
  ASSERT_GE(segs.size(), 3u);
  for (auto& s : segs) {
    s->ctTrack.store(0);
    s->ctDefines.store(false);
    s->ctOpened.store(true);
  }
  EXPECT_EQ(c->ctUnprovenSegments(), static_cast<std::int64_t>(segs.size()));
  c->ensureCTProofs(false, 1 << 30);
  EXPECT_EQ(c->ctUnprovenSegments(), static_cast<std::int64_t>(segs.size()));
  // A budget of one byte still proves the first segment it takes.
  c->ensureCTProofs(true, 1);
  EXPECT_EQ(c->ctUnprovenSegments(), static_cast<std::int64_t>(segs.size()) - 1);
  auto q = vm::Parse("Y < CurrentTime");
  ASSERT_TRUE(q.has_value());
  EXPECT_NE(c->foldFor(**q), nullptr);
  EXPECT_EQ(c->ctUnprovenSegments(), 1);
  int defines = 0;
  for (auto& s : segs) defines += s->ctDefines.load() ? 1 : 0;
  EXPECT_EQ(defines, 1);
  // A query without CurrentTime folds to nothing.
  auto plain = vm::Parse("Y < 3");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(c->foldFor(**plain), nullptr);
}

TEST(CTProof, AnUnreadableRecordFailsTheProofOnce) {
  auto c = Make(true);
  Fill(*c, 0, 20);
  std::shared_ptr<Segment> seg;
  {
    auto snap = c->shard(0).snapshot();
    seg = snap.windows[0].seg;
  }
  seg->ctTrack.store(0);
  // A frame length that is no multiple of 8 breaks the framing.
  auto* frame = const_cast<char*>(seg->data());
  const std::uint32_t len = LoadU32(frame + kOffFrameLen);
  StoreU32(frame + kOffFrameLen, len + 1);
  c->proveSegCTLocked(*seg, seg->used());
  EXPECT_TRUE(seg->ctFailed.load());
  EXPECT_FALSE(ctProven(*seg, seg->used()));
  c->ensureCTProofs(true, 1 << 30);
  EXPECT_FALSE(ctProven(*seg, seg->used()));
  StoreU32(frame + kOffFrameLen, len);
  // Not retried once failed, even when the record reads again.
  c->ensureCTProofs(true, 1 << 30);
  EXPECT_FALSE(ctProven(*seg, seg->used()));
}

TEST(CTProof, ARewrittenSegmentInheritsTheProof) {
  auto c = Make(true);
  Fill(*c, 0, 20);
  std::vector<std::shared_ptr<Segment>> segs;
  {
    auto snap = c->shard(0).snapshot();
    for (const SegWindow& w : snap.windows) segs.push_back(w.seg);
  }
  ASSERT_GE(segs.size(), 3u);
  // segs[1] and segs[2] stand for rewritten copies of segs[0].
  segs[1]->ctTrack.store(0);
  segs[2]->ctTrack.store(0);
  ctInherit(*segs[1], *segs[0]);
  EXPECT_TRUE(ctProven(*segs[1], segs[1]->used()));
  segs[0]->ctDefines.store(true);
  ctInherit(*segs[2], *segs[0]);
  EXPECT_TRUE(segs[2]->ctDefines.load());
}

}  // namespace
}  // namespace rovel::collections
