#include "rovel/collections/store/old_text.h"
#include "rovel/collections/store/old_text_encoder.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_records.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/text.h"

namespace rovel::collections {
namespace {

std::unique_ptr<Collection> Make() {
  auto c = Collection::New(Options{});
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

std::string Render(const ast::Rovel& r) {
  std::string out = "[ ";
  for (std::size_t i = 0; i < r.Attributes.size(); i++) {
    if (i) out += "; ";
    out += r.Attributes[i]->Name + " = " + unparseExprString(r.Attributes[i]->Value.get());
  }
  return out + " ]";
}

std::string Stored(Collection& c, std::string_view key) {
  auto r = c.Get(key);
  return r ? Render(**r) : "<absent>";
}

TEST(OldTextTest, ClassifyNumberOrString) {
  struct Case {
    std::string_view v;
    int want;
  };
  const Case cases[] = {
      {"0", 1},        {"12", 1},       {"007", 0},     {"1.5", 2},     {"1e5", 2},
      {"1E+5", 2},     {"1e-5", 2},     {"1e", 2},      {"1.2.3", 0},   {"1e5e", 0},
      {"1e5.0", 0},    {"1x", 0},       {"-5", 0},      {"+5", 0},      {".5", 0},
      {"0.5", 2},      {R"("")", 3},    {R"("ab")", 3}, {R"("a\b")", 0}, {R"("a"b")", 0},
      {"\"a\tb\"", 0}, {R"("abc)", 0},  {R"(")", 0},    {"abc", 0},
  };
  for (const auto& tc : cases) EXPECT_EQ(classifyNumberOrString(tc.v), tc.want) << tc.v;
}

TEST(OldTextTest, NameHashFoldsCase) {
  EXPECT_EQ(oldNameHash(""), 0x811c9dc5u);
  EXPECT_EQ(oldNameHash("Owner"), oldNameHash("oWNER"));
  EXPECT_NE(oldNameHash("owner"), oldNameHash("owners"));
}

// Each text stored through the old-text path reads back as the tree the
// full old-syntax parser makes of it.
TEST(OldTextTest, StoresWhatTheFullParserReads) {
  struct Case {
    std::string_view text;
    std::string_view want;  // the stored record as text
  };
  const Case cases[] = {
      {"A = TRUE\nB = false", "[ A = true; B = false ]"},
      {"A = -5", "[ A = -5 ]"},
      {"A = 1e5", "[ A = 1.000000000000000E+05 ]"},
      {"A = \"x\\\"y\"", "[ A = \"x\\\"y\" ]"},
      {"A = \"a\\nb\"", "[ A = \"a\\\\nb\" ]"},
      {"  # comment\n\n// other\nOwner = \"alice\"\nN = 3 + 4", "[ Owner = \"alice\"; N = 3 + 4 ]"},
      {"A = undefined\nB = ERROR\nC = {1, 2}", "[ A = undefined; B = error; C = { 1,2 } ]"},
      {"A = 1\na = 2", ""},  // repeated name: the full parser decides
      {"\r;\rA = TRUEor", ""},  // read differently in bracketed form: the full parser
  };
  for (const auto& tc : cases) {
    auto c = Make();
    auto st = c->UpdateOld({OldAdUpdate{"k", std::string(tc.text)}});
    ASSERT_TRUE(st) << tc.text << ": " << st.error().message();
    auto full = parser::ParseOldRovel(tc.text);
    ASSERT_TRUE(full) << tc.text;
    auto peer = Make();
    ASSERT_TRUE(peer->Put("k", *full));
    EXPECT_EQ(Stored(*c, "k"), Stored(*peer, "k")) << tc.text;
    const std::string viaFull = Render(**full);
    if (!tc.want.empty()) {
      EXPECT_EQ(viaFull, tc.want) << tc.text;
    }
  }
}

TEST(OldTextTest, Errors) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"A = 1\nno equals here", "collections: ad 1: malformed line \"no equals here\""},
      {"A = 1\n = 5", "collections: ad 1: malformed assignment \"= 5\""},
      {"x.y = 1", "collections: ad 1: malformed assignment \"x.y = 1\""},
  };
  for (const auto& tc : cases) {
    auto c = Make();
    auto st = c->UpdateOld({OldAdUpdate{"a", "X = 1"}, OldAdUpdate{"b", std::string(tc.text)}});
    ASSERT_FALSE(st) << tc.text;
    EXPECT_EQ(st.error().message(), tc.want);
    EXPECT_EQ(c->Len(), 0);  // nothing of the batch was written
  }
  // Values the fast path does not take go to the expression parser, whose
  // error names the attribute.
  for (std::string_view text : {"A = (1 +", "A = 007", "A = 1e"}) {
    auto c = Make();
    auto st = c->UpdateOld({OldAdUpdate{"a", std::string(text)}});
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(st.error().message().starts_with("collections: ad 0: value of \"A\": "))
        << st.error().message();
  }
  auto c = Make();
  EXPECT_TRUE(c->UpdateOld({}));
}

TEST(OldTextTest, DeepNestingIsRefused) {
  auto c = Make();
  std::string deep = "A = ";
  for (int i = 0; i < 5000; i++) deep += "{";
  for (int i = 0; i < 5000; i++) deep += "}";
  EXPECT_FALSE(c->UpdateOld({OldAdUpdate{"a", deep}}));
  EXPECT_EQ(c->Len(), 0);
}

TEST(OldTextTest, TxnPutOldStoresWhatUpdateOldStores) {
  const std::string text = "Owner = \"alice\"\nCpus = 4\nRank = Cpus * 2\nA = 1\na = 2";
  auto c = Make();
  auto t = c->Begin();
  ASSERT_TRUE(t->PutOld("k", text));
  // Read back inside the transaction from its text.
  EXPECT_TRUE(t->Has("k"));
  auto own = t->Get("k");
  ASSERT_TRUE(own);
  auto full = parser::ParseOldRovel(text);
  ASSERT_TRUE(full);
  EXPECT_EQ(Render(**own), Render(**full));
  // Text that cannot be encoded buffers nothing and keeps the earlier write.
  EXPECT_FALSE(t->PutOld("k", "no equals here"));
  EXPECT_FALSE(t->PutOld("other", "A = (1 +"));
  EXPECT_FALSE(t->Has("other"));
  auto r = t->Commit();
  EXPECT_EQ(r.Committed, 1);
  EXPECT_TRUE(r.Unapplied.empty());
  auto peer = Make();
  ASSERT_TRUE(peer->UpdateOld({OldAdUpdate{"k", text}}));
  EXPECT_EQ(Stored(*c, "k"), Stored(*peer, "k"));
}

// Writes of old-syntax text accept what the full parser accepts, and store
// its tree; what it refuses they refuse, whole and in a transaction alike.
TEST(OldTextTest, WritesAcceptWhatTheParserAccepts) {
  const std::vector<std::string> texts = {
      std::string("S = \"al\0ce\"", 11),  // a NUL inside a string
      "S = \"alice\x01\"",
      "S = \"caf\xc3\xa9\"",
      "A = 1\rB = 2",
      "R = 15.e3",
      "R = 1.",
      "R = 1.\nB = 2",
      "R = 1.5\nB = 2",
      "S = \"submit01.example.org\"",
      "S = \"a1.b\" + 1.",
      "S = \"a1.\"\nR = 2.",
      "N = 'q\"' + 1. + \"z\"",
      "N = \"x\" /* \" */ + 1. /* \" */",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto full = parser::ParseOldRovel(text);
    auto whole = Make();
    auto st = whole->UpdateOld({OldAdUpdate{"k", text}});
    EXPECT_EQ(static_cast<bool>(st), static_cast<bool>(full));
    auto inTxn = Make();
    auto t = inTxn->Begin();
    EXPECT_EQ(t->PutOld("k", text), static_cast<bool>(full));
    (void)t->Commit();
    if (!full) {
      EXPECT_EQ(whole->Len(), 0);
      EXPECT_EQ(inTxn->Len(), 0);
      continue;
    }
    auto peer = Make();
    ASSERT_TRUE(peer->Put("k", *full));
    EXPECT_EQ(Stored(*whole, "k"), Stored(*peer, "k"));
    EXPECT_EQ(Stored(*inTxn, "k"), Stored(*peer, "k"));
  }
}

std::unique_ptr<Collection> OpenInline(const std::string& dir, std::int64_t deltaMax) {
  Options o;
  o.Dir = dir;
  o.Shards = 2;
  o.DeltaMax = deltaMax;
  auto c = Open(o, base::PosixFs());
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

// The encoder answers only where its bytes are the parsed tree's; elsewhere
// the caller parses, so what is accepted and refused stays the parser's.
TEST(OldTextTest, EncoderGivesTheTreesBytesOrDeclines) {
  testing::TempDir dir;
  auto c = OpenInline(dir / "s", 0);
  ASSERT_TRUE(c);
  struct Case {
    const char* text;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"Owner = \"alice\"\nCpus = 4\nMem = 2.5e3\nOk = TRUE\nU = undefined\nE = error", true},
      {"Requirements = (TARGET.Arch == \"X86_64\") && (TARGET.Memory >= RequestMemory)\nRank = Memory * 2", true},
      {"  Spaced   =   -17  \n\n# a comment line\nL = { 1, \"x\", [ q = 1 ] }", true},
      {"Q = \"say \\\"hi\\\"\"", true},
      {"A = 1\na = 2", false},          // a name written twice: the parser settles it
      {"P = \"back\\\\slash\"\nR = x\\y", false},  // a backslash outside a quote escape
      {"no equals here", false},
      {"A = (1 +", false},
      {"A = 1 // trailing comment", true},
      {"A = 1\r\nB = 2\r\n", true},
      // Bytes the parser judges: a NUL inside a string (found by fuzzing),
      // other control bytes, bytes beyond ASCII.
      {"S = \"alice\x01\"", false},
      {"S = \"caf\xc3\xa9\"", false},
      {"A = 1\rB = 2", false},
      // A point with no digit after it, which the parser refuses (found by fuzzing).
      {"R = 15.e3", false},
      {"R = 1.", false},
      // A point inside a string is no number's, a point outside one is.
      {"GlobalJobId = \"submit01.example.org#1000.0#1767000000\"\nR = 1.5", true},
      {"S = \"1.\"\nT = \"x\" + \"v2.e\"", true},
      {"S = \"a1.b\" + 1.", false},
      {"S = \"a1.b\"\nR = 1.", false},
      {"S = \"open 1.", false},
      // Lines whose double quotes need not delimit strings are read byte by byte.
      {"N = 'q\"' + 1. + \"z\"", false},
      {"N = \"x\" /* \" */ + 1. /* \" */", false},
      {"N = \"a1.\\\"b\"", false},
  };
  OldTextEncoder enc(*c);
  {
    std::string got;
    EXPECT_FALSE(enc.Encode(std::string("S = \"al\0ce\"", 11), got));
  }
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    std::string got;
    const bool answered = enc.Encode(k.text, got);
    EXPECT_EQ(answered, k.answers);
    if (!answered) continue;
    auto tree = parser::ParseOldRovel(k.text);
    ASSERT_TRUE(tree) << tree.error().message();
    std::string want;
    ASSERT_TRUE(c->encodeAdInto(want, tree->get()));
    EXPECT_EQ(got, want);
  }
  // A store that interns its names takes the tree path.
  auto mem = Make();
  OldTextEncoder memEnc(*mem);
  std::string out;
  EXPECT_FALSE(memEnc.Encode("A = 1", out));
}

// A whole record written from encoded bytes ends the key's chain of deltas as a
// tree written whole does, so the next change is a delta again.
TEST(OldTextTest, EncodedWholeWritesEndTheKeysDeltaChain) {
  testing::TempDir dir;
  auto c = OpenInline(dir / "s", 2);
  ASSERT_TRUE(c);
  const auto patch = [&](std::string_view p) {
    auto t = c->Begin();
    t->PatchAttrs("job", testing::ParseRecord(p), {});
    return t->Commit().Committed;
  };
  ASSERT_TRUE(c->Put("job", testing::ParseRecord("[Owner = \"alice\"; Cpus = 1]")));
  ASSERT_EQ(patch("[Cpus = 2]"), 1);
  ASSERT_EQ(patch("[Cpus = 3]"), 1);
  ASSERT_EQ(c->DeltaStats().first, 2);  // the chain is at its longest
  std::string bytes;
  ASSERT_TRUE(OldTextEncoder(*c).Encode("Owner = \"bob\"\nCpus = 4", bytes));
  {
    auto t = c->Begin();
    t->PutEncoded("job", bytes, "Owner = \"bob\"\nCpus = 4");
    ASSERT_EQ(t->Commit().Committed, 1);
  }
  ASSERT_EQ(patch("[Cpus = 5]"), 1);
  EXPECT_EQ(c->DeltaStats().first, 3);
  EXPECT_EQ(Stored(*c, "job"), "[ Owner = \"bob\"; Cpus = 5 ]");
}

// Options of a directory store of shards that compresses with plain zstd,
// and the codec they name (null when it cannot be made).
struct ZstdStore {
  std::shared_ptr<const ZstdCodec> codec;
  Options opts;
};
ZstdStore ZstdAt(const std::string& path, std::int64_t shards) {
  ZstdStore z;
  auto zstd = NewZSTDCodec("");
  if (!zstd) return z;
  z.codec = *zstd;
  z.opts.Dir = path;
  z.opts.Shards = shards;
  z.opts.Codec = z.codec.get();
  return z;
}

// Bytes compressed ahead are stored as they are only while the codec that
// packed them still writes; from another codec they are compressed again.
TEST(OldTextTest, PackedAheadIsStoredOnlyUnderItsCodec) {
  testing::TempDir dir;
  const ZstdStore z = ZstdAt(dir / "s", 2);
  ASSERT_TRUE(z.codec);
  auto opened = Open(z.opts, base::PosixFs());
  ASSERT_TRUE(opened) << opened.error().message();
  auto& c = *opened;
  const std::string text = "Owner = \"alice\"\nHost = \"submit01.example.org\"\nCpus = 4";
  OldTextEncoder enc(*c);
  std::string bytes, packed;
  ASSERT_TRUE(enc.Encode(text, bytes));
  const Codec* by = enc.Pack(bytes, packed);
  ASSERT_EQ(by, c->codec());
  ASSERT_NE(by, IdentityCodec());  // the store compresses
  struct Case {
    std::string key;
    std::string packed;
    const Codec* by;
  };
  // The stale case carries bytes no codec would make: storing them would lose the record.
  const Case cases[] = {
      {"same", packed, by},
      {"stale", "not a compressed record", IdentityCodec()},
      {"none", {}, nullptr},
  };
  auto t = c->Begin();
  for (const auto& k : cases) t->PutEncoded(k.key, bytes, text, k.packed, k.by);
  ASSERT_EQ(t->Commit().Committed, 3);
  auto full = parser::ParseOldRovel(text);
  ASSERT_TRUE(full);
  for (const auto& k : cases) EXPECT_EQ(Stored(*c, k.key), Render(**full)) << k.key;
}

// Records encoded and compressed as they are staged, in a transaction large
// enough that its shards' parts apply on threads of their own: each way the
// transaction ends, the store holds the records exactly when the commit took
// them, also after a reopen, and nothing of a transaction that did not commit.
TEST(OldTextTest, StagedRecordsLandOnlyWithTheirCommit) {
  enum class End { Abort, Conflict, Closed, Commit, CommitTwice };
  const struct {
    const char* name;
    End end;
    bool atomic;
  } cases[] = {
      {"aborted", End::Abort, true},
      {"conflicted", End::Conflict, true},
      {"store closed", End::Closed, true},
      {"committed", End::Commit, true},
      {"committed shard by shard", End::Commit, false},
      {"committed twice", End::CommitTwice, true},
  };
  constexpr int kRecords = 1500;
  auto text = [](int i) {
    return "Owner = \"alice\"\nHost = \"submit01.example.org\"\nCpus = " + std::to_string(i % 16) + "\nSeq = " +
           std::to_string(i);
  };
  auto key = [](int i) { return "job" + std::to_string(i); };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::TempDir dir;
    const ZstdStore z = ZstdAt(dir / "s", 4);
    ASSERT_TRUE(z.codec);
    const Options& o = z.opts;
    auto opened = Open(o, base::PosixFs());
    ASSERT_TRUE(opened) << opened.error().message();
    auto& c = *opened;
    bool stored = false;
    {
      auto t = c->Begin();
      t->SetAtomic(tc.atomic);
      OldTextEncoder enc(*c);
      for (int i = 0; i < kRecords; i++) {
        std::string bytes, packed;
        ASSERT_TRUE(enc.Encode(text(i), bytes));
        const Codec* by = enc.Pack(bytes, packed);
        t->PutEncoded(key(i), std::move(bytes), text(i), std::move(packed), by);
      }
      switch (tc.end) {
        case End::Abort:
          break;
        case End::Conflict: {
          // Another writer commits one of the keys after this transaction read its shard.
          ASSERT_TRUE(c->Put(key(7), testing::ParseRecord("[Owner = \"bob\"]")));
          const CommitResult r = t->Commit();
          EXPECT_EQ(r.Committed, 0);
          EXPECT_TRUE(r.Conflicted());
          break;
        }
        case End::Closed: {
          ASSERT_TRUE(c->Close());
          const CommitResult r = t->Commit();
          EXPECT_EQ(r.Committed, 0);
          break;
        }
        case End::Commit:
        case End::CommitTwice: {
          const CommitResult r = t->Commit();
          ASSERT_FALSE(r.Err) << r.Err->message();
          EXPECT_EQ(r.Committed, kRecords);
          if (tc.end == End::CommitTwice) {
            // Against the same snapshots the first commit's writes conflict:
            // nothing is stored twice.
            const CommitResult again = t->Commit();
            EXPECT_EQ(again.Committed, 0);
            EXPECT_EQ(again.Conflicts.size(), static_cast<std::size_t>(kRecords));
          }
          stored = true;
          break;
        }
      }
    }
    (void)c->Close();
    c.reset();
    auto again = Open(o, base::PosixFs());
    ASSERT_TRUE(again) << again.error().message();
    int present = 0, wrong = 0;
    for (int i = 0; i < kRecords; i++) {
      const std::string got = Stored(**again, key(i));
      if (tc.end == End::Conflict && i == 7) {
        EXPECT_EQ(got, "[ Owner = \"bob\" ]");
        continue;
      }
      if (got == "<absent>") continue;
      present++;
      auto full = parser::ParseOldRovel(text(i));
      ASSERT_TRUE(full);
      if (got != Render(**full)) wrong++;
    }
    EXPECT_EQ(present, stored ? kRecords : 0);
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace rovel::collections
