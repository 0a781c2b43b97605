/*
 * Tests key checks and name folding directly, then the sealing rules of collections built in
 * memory, and last a directory store that is written, read with and without hidden values, and
 * reopened under another key. Several tests run a table of cases against one collection, and in
 * the set replacement test each step builds on the state the earlier ones left.
 */
#include "rovel/collections/crypt/sealing.h"

#include <gtest/gtest.h>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/wire/seal.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

using testing::TempDir;

// Builds a collection without a directory, under a 32-byte key. It uses EXPECT because ASSERT
// returns without a value and cannot stand in a function that returns one. After a failure the
// caller gets null.
std::unique_ptr<Collection> Keyed(NameList enc, NameList cat = {}, NameList val = {}) {
  Options o;
  o.DataKey = crypt::ShareSecret(std::string(32, 'k'));
  o.EncryptedAttrs = std::move(enc);
  o.CategoricalAttrs = std::move(cat);
  o.ValueAttrs = std::move(val);
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

TEST(SealingTest, DataKeyLengths) {
  struct Case {
    size_t len;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {0, ""},
      {32, ""},
      {16, "collections: invalid data key: 16 bytes, want 32 (AES-256)"},
      {31, "collections: invalid data key: 31 bytes, want 32 (AES-256)"},
      {33, "collections: invalid data key: 33 bytes, want 32 (AES-256)"},
  };
  for (const Case& c : cases) {
    const std::string key(c.len, 'k');
    auto st = checkDataKey(key);
    auto s = newDataKeySealer(key);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.len;
      ASSERT_TRUE(s) << c.len;
      // Length 0 is accepted like 32, but yields a null sealer.
      EXPECT_EQ(*s == nullptr, c.len == 0);
    } else {
      ASSERT_FALSE(st) << c.len;
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_TRUE(base::Is(st.error(), ErrInvalidDataKey));
      ASSERT_FALSE(s) << c.len;
      EXPECT_EQ(s.error().message(), c.err);
      EXPECT_TRUE(base::Is(s.error(), ErrInvalidDataKey));
    }
  }
  auto s = newDataKeySealer(std::string(32, 'k'));
  ASSERT_TRUE(s && *s);
  auto sealed = (*s)->Seal("v");
  ASSERT_TRUE(sealed);
  // For the one-byte value "v", b comes to 17 bytes, 16 more than the value itself.
  EXPECT_EQ(sealed->a.size(), 12u);
  EXPECT_EQ(sealed->b.size(), 17u);
  EXPECT_EQ((*s)->Open(sealed->a, sealed->b).value(), "v");
}

TEST(SealingTest, FoldedSets) {
  const std::string longName(70, 'N');
  // "Owner" and "owner" fold to one entry, which leaves three of the four names.
  auto set = foldedSet({"Owner", "ÑAME", longName, "owner"});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 3u);
  EXPECT_EQ(foldedSet({}), nullptr);
  struct Case {
    std::string name;
    bool want;
  };
  // The names of 70 characters are too long for the stack buffer in foldedHas and go through
  // foldName. The one of 69 shows that a shorter run of the same letter does not match.
  const Case cases[] = {
      {"owner", true},           {"OWNER", true},
      {"oWnEr", true},           {"ñame", true},
      {"Ñame", true},            {std::string(70, 'n'), true},
      {std::string(70, 'N'), true}, {std::string(69, 'n'), false},
      {"owners", false},         {"", false},
      {"name", false},
  };
  for (const Case& c : cases) EXPECT_EQ(foldedHas(set.get(), c.name), c.want) << c.name;
  EXPECT_FALSE(foldedHas(nullptr, "owner"));
  // The stray byte FF is not UTF-8 and must come through unchanged after the lowered letters.
  EXPECT_EQ(foldName("ÀBC\xff"), "àbc\xff");
}

TEST(SealingTest, WhatIsSealed) {
  auto c = Keyed({"Owner", "Ünit"});
  struct Case {
    std::string name;
    bool want;
  };
  // ClaimId, transferKey and capability are not in the configured set, yet they count as encrypted
  // in the letter cases tried here. Owner and ünit count only because they were configured.
  const Case cases[] = {
      {"ClaimId", true}, {"CLAIMID", true}, {"transferKey", true}, {"capability", true},
      {"owner", true},   {"OWNER", true},   {"oWNer", true},       {"ünit", true},
      {"ÜNIT", true},    {"Cpus", false},   {"Memory", false},     {"", false},
  };
  for (const Case& k : cases) EXPECT_EQ(c->shouldEncrypt(k.name), k.want) << k.name;
  EXPECT_EQ(c->EncryptedAttrNames(), (NameList{"owner", "ünit"}));
}

// Holding a key is not the same as sealing. shouldEncrypt answers from the name alone, while the
// keyless predicates hide nothing as long as SealsValues is false.
TEST(SealingTest, AMemoryStoreWithAKeySealsNothing) {
  auto c = Keyed({"Owner"});
  EXPECT_TRUE(c->EncryptionEnabled());
  EXPECT_FALSE(c->SealsValues());
  EXPECT_TRUE(c->shouldEncrypt("Owner"));
  EXPECT_FALSE(c->keylessHides("Owner"));
  EXPECT_FALSE(c->keylessHides("ClaimId"));
  EXPECT_FALSE(c->keylessHidesBytes("ClaimId"));
  EXPECT_FALSE(c->keylessHidesAny({"Owner", "ClaimId"}));

  auto plain = Collection::New(Options{});
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->EncryptionEnabled());
  EXPECT_FALSE((*plain)->SealsValues());
  EXPECT_TRUE((*plain)->EncryptedAttrNames().empty());
}

TEST(SealingTest, KeylessPredicatesOfASealingStore) {
  auto c = Keyed({"Owner"});
  // Makes SealsValues true for a collection without a directory, so the predicates can be tested
  // without touching disk.
  c->setInlineForOpen(true);
  ASSERT_TRUE(c->SealsValues());
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"Owner", true}, {"OWNER", true}, {"ClaimId", true}, {"claimids", true},
      {"TransferKey", true}, {"Cpus", false}, {"tools", false}, {"", false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c->keylessHides(k.name), k.want) << k.name;
    EXPECT_EQ(c->keylessHidesBytes(k.name), k.want) << k.name;
  }
  EXPECT_TRUE(c->keylessHidesAny({"Cpus", "owner"}));
  EXPECT_FALSE(c->keylessHidesAny({"Cpus", "Memory"}));
  EXPECT_FALSE(c->keylessHidesAny({}));
}

// The generation rises when the set gains a name, not when it shrinks or stays equal. Going from
// {owner} to {} keeps 1, and naming owner again gives 2. A refused call changes neither the
// generation nor the set.
TEST(SealingTest, ReplacingTheEncryptedSet) {
  auto c = Keyed({"Owner"}, {"Cpus", "job.queue", "bad..path"}, {"Memory"});
  EXPECT_EQ(c->sealGen(), 0u);
  struct Step {
    NameList names;
    std::string err;
    std::uint64_t gen;
    NameList listed;
  };
  // "JOB" clashes with the indexed path "job.queue" through its first part, and the refusal covers
  // the whole call, so "Site" is not added either.
  const Step steps[] = {
      {{"Owner", "Group"}, "", 1, {"group", "owner"}},
      {{"OWNER"}, "", 1, {"owner"}},
      {{}, "", 1, {}},
      {{"owner"}, "", 2, {"owner"}},
      {{"owner"}, "", 2, {"owner"}},
      {{"Site", "JOB"}, "collections: attribute \"JOB\" cannot be both encrypted and indexed", 2,
       {"owner"}},
      {{"memory"}, "collections: attribute \"memory\" cannot be both encrypted and indexed", 2,
       {"owner"}},
      {{"cpus"}, "collections: attribute \"cpus\" cannot be both encrypted and indexed", 2,
       {"owner"}},
      {{"bad"}, "", 3, {"bad"}},  // a path with an empty part names no first part
      {{"Job.Queue"}, "collections: attribute \"Job.Queue\" cannot be both encrypted and indexed",
       3, {"bad"}},
  };
  for (const Step& s : steps) {
    auto st = c->SetEncryptedAttrs(s.names);
    if (s.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), s.err);
    }
    EXPECT_EQ(c->sealGen(), s.gen);
    EXPECT_EQ(c->EncryptedAttrNames(), s.listed);
  }
  // The last step was refused, so the set is still the {"bad"} of the step before it.
  EXPECT_TRUE(c->shouldEncrypt("BAD"));
  EXPECT_FALSE(c->shouldEncrypt("owner"));

  auto plain = Collection::New(Options{});
  ASSERT_TRUE(plain);
  // Without a data key even a valid list is refused, and the set stays empty.
  auto st = (*plain)->SetEncryptedAttrs({"owner"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "collections: encryption at rest is not enabled (no data key)");
  EXPECT_TRUE((*plain)->EncryptedAttrNames().empty());
}

// Matches the name exactly, letter case included, and gives null when it is absent. The pointer is
// borrowed from the tree and must not outlive it.
const ast::Expr* Attr(const ast::RovelPtr& tree, std::string_view name) {
  for (const auto& a : tree->Attributes) {
    if (a->Name == name) return a->Value.get();
  }
  return nullptr;
}

// Writes one record with a configured, a private and an ordinary attribute, then compares a full
// read with a redacted one.
TEST(SealingTest, KeylessReadsOfADirectoryStore) {
  TempDir dir;
  Options o;
  o.Dir = dir / "s";
  o.Shards = 2;
  o.SegmentSize = 4096;
  o.DataKey = crypt::ShareSecret(std::string(32, 'k'));
  o.EncryptedAttrs = {"Owner"};
  auto opened = Open(o);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& c = **opened;
  EXPECT_TRUE(c.storeHoldsNoRecords());
  auto rec = parser::ParseRovel("[ Owner = \"alice\"; ClaimId = \"c-77\"; Cpus = 4 ]");
  ASSERT_TRUE(rec);
  ASSERT_TRUE(c.Put("job1", *rec));
  EXPECT_FALSE(c.storeHoldsNoRecords());

  auto full = c.Get("job1");
  ASSERT_TRUE(full);
  EXPECT_EQ(Attr(*full, "Owner")->kind(), ast::NodeKind::StringLiteral);
  EXPECT_EQ(Attr(*full, "ClaimId")->kind(), ast::NodeKind::StringLiteral);
  // The redacted read keeps both hidden attributes in the tree, but as undefined literals, while
  // Cpus keeps its integer.
  auto keyless = c.GetRedacted("job1");
  ASSERT_TRUE(keyless);
  EXPECT_EQ(Attr(*keyless, "Owner")->kind(), ast::NodeKind::UndefinedLiteral);
  EXPECT_EQ(Attr(*keyless, "ClaimId")->kind(), ast::NodeKind::UndefinedLiteral);
  EXPECT_EQ(Attr(*keyless, "Cpus")->kind(), ast::NodeKind::IntegerLiteral);
  // The store is closed before the same directory is opened again below.
  ASSERT_TRUE(c.Close());

  // Reopened with another key: the store opens, sealed values do not.
  o.DataKey = crypt::ShareSecret(std::string(32, 'x'));
  auto other = Open(o);
  ASSERT_TRUE(other) << other.error().message();
  auto got = (*other)->Get("job1");
  // Get may fail or may return a record here, and both are accepted. If a record comes back, its
  // Owner must not be a readable string.
  if (got) {
    EXPECT_NE(Attr(*got, "Owner")->kind(), ast::NodeKind::StringLiteral);
  }
  ASSERT_TRUE((*other)->Close());
}

}  // namespace
}  // namespace rovel::collections
