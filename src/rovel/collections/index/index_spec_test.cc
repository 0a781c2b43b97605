/*
 * Checks how an index spec is built, signed and resolved in its two forms: interned, where ids
 * come from a wire::InternTable, and inline, where they are hashes of lower-cased names. Most
 * tests build a spec from a categorical and a value name list and compare its ids, signature or
 * composites with written-out results. The node tests also encode a parsed record and look an id
 * up in its bytes. Interned records must be encoded through the table that the spec was built
 * with, because their ids mean nothing in another table.
 */
#include "rovel/collections/index/index_spec.h"

#include <gtest/gtest.h>

#include "rovel/collections/testing/test_records.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {
namespace {

std::string interned(wire::InternTable& t, std::string_view text) {
  std::string out;
  auto r = testing::ParseRecord(text);
  EXPECT_TRUE(wire::Encode(out, r.get(), t));
  return out;
}

std::string inlined(std::string_view text) {
  std::string out;
  auto r = testing::ParseRecord(text);
  EXPECT_TRUE(wire::EncodeInline(out, r.get()));
  return out;
}

// Signatures are stored in sidecars: these values may never change.
TEST(IndexSpecTest, GoldenSignatures) {
  {
    wire::InternTable t;
    EXPECT_EQ(newIndexSpec(&t, {}, {}).gen, 0x8cf51a8bfca3883dULL);
  }
  {
    wire::InternTable t;
    auto s = newIndexSpec(&t, {"Owner", "Cmd"}, {"Cpus"});
    // A fresh table numbers names in order of first use, so Owner is 0, Cmd 1 and Cpus 2. The
    // hand-built spec below relies on these numbers.
    ASSERT_EQ(s.catIDs, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(s.gen, 0x911805f46a3158feULL);
    // The same ids added in another order.
    indexSpec o;
    o.catIDs = {1, 0};
    o.cat = {0, 1};
    o.valIDs = {2};
    o.val = {2};
    // signature() computes the value on demand from the sets as they stand, while gen holds the
    // one stored when s was built.
    EXPECT_EQ(o.signature(), s.gen);
    auto refused = s.setComposites(&t, {{"Owner", "Cpus"}, {"Cpus", "Owner"}}, false);
    EXPECT_TRUE(refused.empty());
    // setComposites refreshes gen. Both tuples are accepted although they hold the same
    // attributes, so component order is part of a composite's identity.
    EXPECT_EQ(s.gen, 0x541662a316a61fc6ULL);
  }
  {
    wire::InternTable t;
    auto s = newIndexSpec(&t, {"Owner"}, {"Cpus"});
    s.setComponentAttrs(&t, {"Site"}, {"Memory", "Site"});
    // Owner and Cpus already hold 0 and 1, so Site gets 2 and Memory 3. Site is listed under both
    // kinds but appears once.
    EXPECT_EQ(s.compOnlyIDs, (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(s.gen, 0xb7b5361889f1f336ULL);
    // Automatic marks do not enter the signature.
    s.autoIDs.insert(0);
    EXPECT_EQ(s.signature(), s.gen);
  }
  {
    wire::InternTable t;
    auto s = newIndexSpec(&t, {"Job.Owner"}, {});
    // The dotted name takes one id as a whole, and paths is keyed by that id.
    ASSERT_TRUE(s.paths.contains(0));
    EXPECT_EQ(s.gen, 0x828131e66b272954ULL);
  }
  {
    // Inline ids are name hashes; text keys are "owner" and "cpus" lower-cased.
    auto s = newInlineIndexSpec({"Owner"}, {"CPUS"});
    EXPECT_EQ(s.catIDs, (std::vector<std::uint32_t>{0xf5674cd4u}));
    EXPECT_EQ(s.valIDs, (std::vector<std::uint32_t>{0x6b07848eu}));
    EXPECT_EQ(s.gen, 0xa4a956c63e813a5ULL);
    // The id is hashed from the lower-cased name, but names keeps the spelling that was passed in.
    EXPECT_EQ(s.names.at(0x6b07848eu), "CPUS");
  }
}

TEST(IndexSpecTest, BothKindsAndInlineCollisions) {
  wire::InternTable t;
  auto s = newIndexSpec(&t, {"A", "a"}, {"A"});
  // "A" and "a" fold to one id, so the categorical list holds it once. The interned form still
  // accepts the same attribute as a value index.
  EXPECT_EQ(s.catIDs.size(), 1u);
  EXPECT_EQ(s.valIDs.size(), 1u);
  auto in = newInlineIndexSpec({"A"}, {"a"});
  // In the inline form the hash is already taken by the categorical entry, so the value entry is
  // dropped.
  EXPECT_EQ(in.catIDs.size(), 1u);
  EXPECT_TRUE(in.valIDs.empty());
  // "costarring" and "liquid" share their 32-bit FNV-1a hash: the first wins.
  ASSERT_EQ(fnv32Lower("costarring"), fnv32Lower("liquid"));
  auto col = newInlineIndexSpec({"costarring", "liquid"}, {});
  EXPECT_EQ(col.catIDs.size(), 1u);
  EXPECT_EQ(col.names.at(col.catIDs[0]), "costarring");
  // "LIQUID" hashes to an id the spec holds, but that id belongs to "costarring". A lookup
  // therefore has to compare the name as well as the hash.
  EXPECT_FALSE(col.resolveID(nullptr, "LIQUID"));
  EXPECT_EQ(col.resolveID(nullptr, "COSTARRING"), col.catIDs[0]);
}

TEST(IndexSpecTest, SplitAttrPath) {
  struct tc {
    std::string name;
    std::vector<std::string> parts;
  };
  // A name without a dot, or with an empty component anywhere, yields no parts and so is not a
  // path.
  for (const tc& c : std::vector<tc>{{"a", {}},
                                     {"a.b", {"a", "b"}},
                                     {"a.b.c", {"a", "b", "c"}},
                                     {"a..b", {}},
                                     {"a.", {}},
                                     {".a", {}}}) {
    EXPECT_EQ(splitAttrPath(c.name), c.parts) << c.name;
  }
  wire::InternTable t;
  auto s = newIndexSpec(&t, {"a..b", "x."}, {});
  // Malformed paths are still indexed, each as a plain attribute under its full name.
  EXPECT_EQ(s.catIDs.size(), 2u);
  EXPECT_TRUE(s.paths.empty());
}

TEST(IndexSpecTest, PathNamedTwice) {
  wire::InternTable t;
  // A path named as both kinds, in another letter case the second time, is
  // one path with both indexes.
  auto s = newIndexSpec(&t, {"Job.Owner"}, {"Job.Owner"});
  EXPECT_EQ(s.catIDs.size(), 1u);
  EXPECT_EQ(s.valIDs.size(), 1u);
  EXPECT_EQ(s.indexID(&t, "job.owner"), s.catIDs[0]);
}

TEST(IndexSpecTest, IndexNodeStates) {
  struct tc {
    std::string record;
    nodeState want;
  };
  // A missing first component reads as absent. Once Job exists, a value that is no nested record,
  // or a nested record without Owner, reads as notIndexable instead.
  const std::vector<tc> cases = {
      {"[Other = 1]", nodeState::absent},
      {"[Job = \"text\"]", nodeState::notIndexable},
      {"[Job = [Site = 1]]", nodeState::notIndexable},
      {"[Job = [Owner = \"ann\"]]", nodeState::found},
      {"[JOB = [OWNER = \"ann\"]]", nodeState::found},
  };
  for (bool inl : {false, true}) {
    wire::InternTable t;
    indexSpec s = inl ? newInlineIndexSpec({"Job.Owner", "Plain"}, {})
                      : newIndexSpec(&t, {"Job.Owner", "Plain"}, {});
    // catIDs keeps the order of the names given, so entry 0 is the path and entry 1 is Plain.
    const std::uint32_t pathID = s.catIDs[0];
    for (const auto& c : cases) {
      const std::string rec = inl ? inlined(c.record) : interned(t, c.record);
      auto [node, st] = s.indexNode(rec, pathID, nullptr);
      EXPECT_EQ(st, c.want) << c.record << " inline=" << inl;
      if (st == nodeState::found) {
        EXPECT_FALSE(node.empty());
      }
    }
    const std::string rec = inl ? inlined("[plain = 3]") : interned(t, "[plain = 3]");
    EXPECT_EQ(s.indexNode(rec, s.catIDs[1], nullptr).second, nodeState::found);
  }
}

class fakeDict final : public nameDict {
 public:
  // Id 0 is what a fresh intern table gives to the first name encoded, which matches the record in
  // the test below.
  std::optional<std::uint32_t> idOf(std::string_view name) const override {
    if (name == "Owner" || name == "owner") return 0;
    return std::nullopt;
  }
};

TEST(IndexSpecTest, DictionaryLookupInlineOnly) {
  // A record written with dictionary ids: Owner is id 0 of the dictionary.
  wire::InternTable t;
  const std::string rec = interned(t, "[Owner = \"ann\"]");
  auto s = newInlineIndexSpec({"Owner", "Missing"}, {});
  fakeDict d;
  // The spec's id is a name hash while the record carries id 0, so the node is found only by going
  // from the name through the dictionary.
  EXPECT_EQ(s.indexNode(rec, s.catIDs[0], &d).second, nodeState::found);
  EXPECT_EQ(s.indexNode(rec, s.catIDs[1], &d).second, nodeState::absent);
}

TEST(IndexSpecTest, CompositeDefinitions) {
  wire::InternTable t;
  auto s = newIndexSpec(&t, {"A", "B"}, {"C", "D", "E", "F", "G", "H", "I"});
  s.setComponentAttrs(&t, {"P"}, {});
  auto [kept, refused] = s.newCompositeSpecs(
      &t,
      {{"A"},
       {"A", "B", "C", "D", "E", "F", "G", "H", "I"},
       {"A", "B", "C", "D", "E", "F", "G", "H"},
       {"A", "Nope"},
       {"A", "a"},
       {"B", "A"},
       {"A", "B"},
       {"b", "a"},
       {"P", "C"}},
      true);
  // Refusals come in input order. Eight components are still accepted and nine are not; {"b", "a"}
  // repeats {"B", "A"} because names compare without regard to case.
  EXPECT_EQ(refused, (std::vector<CompositeRefusal>{
                         {{"A"}, "too-few-components", ""},
                         {{"A", "B", "C", "D", "E", "F", "G", "H", "I"}, "too-many-components", ""},
                         {{"A", "Nope"}, "unresolvable-component", "Nope"},
                         {{"A", "a"}, "duplicate-component", "a"},
                         {{"b", "a"}, "duplicate-tuple", ""},
                     }));
  EXPECT_EQ(refused[2].String(), "A+Nope: unresolvable-component Nope");
  EXPECT_EQ(refused[0].String(), "A: too-few-components");
  ASSERT_EQ(kept.size(), 4u);
  // Strictly ascending keys also rule out two kept composites with the same key.
  for (std::size_t i = 1; i < kept.size(); i++) EXPECT_LT(kept[i - 1].key, kept[i].key);
  for (const auto& c : kept) EXPECT_TRUE(c.isAuto);
  // The component-only attribute keeps its categorical kind.
  auto pc = std::find_if(kept.begin(), kept.end(), [](const auto& c) { return c.names[0] == "P"; });
  ASSERT_NE(pc, kept.end());
  EXPECT_EQ(pc->cats, (std::vector<bool>{true, false}));

  // A component that changes kind is pruned.
  s.comps = kept;
  indexSpec c = s.clone();
  const std::uint32_t cID = *c.resolveID(&t, "C");
  // An attribute's kind is held in both a set and an id vector, so both must change together.
  c.val.erase(cID);
  std::erase(c.valIDs, cID);
  c.cat.insert(cID);
  c.catIDs.push_back(cID);
  c.pruneComposites();
  // The eight-part tuple and (P, C) were defined with C as a value, so both are dropped.
  EXPECT_EQ(c.comps.size(), 2u);  // (B, A) and (A, B) stay
  EXPECT_EQ(s.comps.size(), 4u);  // the original is untouched
  EXPECT_FALSE(s.equalIDs(c));
  EXPECT_TRUE(s.equalIDs(s.clone()));
}

TEST(IndexSpecTest, ResolveAndAuto) {
  wire::InternTable t;
  auto s = newIndexSpec(&t, {"Owner"}, {});
  s.setComponentAttrs(&t, {}, {"Cpus"});
  EXPECT_EQ(s.resolveIndexed(&t, "OWNER"), s.catIDs[0]);
  // resolveIndexed leaves out component-only attributes, while resolveID accepts them.
  EXPECT_FALSE(s.resolveIndexed(&t, "Cpus"));
  EXPECT_TRUE(s.resolveID(&t, "cpus"));
  EXPECT_FALSE(s.resolveID(&t, "never"));
  // An interned spec cannot turn a name into an id without its table.
  EXPECT_FALSE(s.resolveID(nullptr, "Owner"));
  s.autoIDs.insert(s.catIDs[0]);
  EXPECT_TRUE(s.isAutoName(&t, "owner"));
  EXPECT_FALSE(s.isAutoName(&t, "cpus"));
}

}  // namespace
}  // namespace rovel::collections
