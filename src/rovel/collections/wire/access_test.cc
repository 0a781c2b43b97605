/*
 * Exercises the record readers against two kinds of expectation: byte strings written out in hex,
 * whose results can be worked out by hand, and records built by the encoders, whose answers are
 * compared with a second way of reading the same bytes. The hex cases pin the layout: three header
 * bytes, an optional name table, the hot pairs, the attribute count, then the entries. NameLookup
 * is held to Ad::LookupByName throughout, and over random records both are held to the decoded
 * tree. Views returned by the readers point into the test's own strings, so a string has to
 * outlive the Ad, the NameLookup and the nodes taken from it.
 */
#include "rovel/collections/wire/access.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include <random>

#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/gen_test_util.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/collections/wire/stream.h"
#include "rovel/collections/wire/test_util.h"

namespace rovel::wire {
namespace {

using testing::Hex;
using testing::MustRecord;
using testing::Unhex;

// Each row gives the bytes and what the four header readers must say of them. AttrCount reads no
// further than the count, which is why "CA 01 00 00 03" answers 3 with no entries behind it.
TEST(WireAccessHeader, PredicatesAndCounts) {
  struct Case {
    const char* hex;
    bool interned, closed, delta;
    uint64_t count;
  };
  // The third byte holds the flags: 04 makes HotClosureComplete true, and 0A makes IsDelta true
  // while its 02 bit marks inline names, so Interned is false. The first three rows are too short
  // or differ in one of the first two bytes, so they answer false to every predicate as well as
  // giving a count of 0.
  const Case cases[] = {
      {"CA 01", false, false, false, 0},
      {"CA 02 00 00 01", false, false, false, 0},
      {"CB 01 00 00 01", false, false, false, 0},
      {"CA 01 00 00 03", true, false, false, 3},
      {"CA 01 04 00 02", true, true, false, 2},
      {"CA 01 0A 00 01", false, false, true, 1},
      {"CA 01 02 01 8B", false, false, false, 0},  // cut-off pair
      // A standalone name table of two names is skipped.
      {"CA 01 03 02 01 61 01 62 00 05", false, false, false, 5},
  };
  // Ad borrows its bytes, so the decoded string is kept in a local for as long as ad is used.
  for (const auto& c : cases) {
    const std::string b = Unhex(c.hex);
    Ad ad(b);
    EXPECT_EQ(ad.Interned(), c.interned) << c.hex;
    EXPECT_EQ(ad.HotClosureComplete(), c.closed) << c.hex;
    EXPECT_EQ(IsDelta(b), c.delta) << c.hex;
    EXPECT_EQ(ad.AttrCount(), c.count) << c.hex;
  }
}

TEST(WireAccessHeader, SplitBodyLeavesHotTableOut) {
  // Flags 02, one hot pair (hash 8B 10 = 11 + 16 * 128 = 2059, offset 0), count 1, then the entry
  // a = 1. The head ends after the flags and the body begins after the count, so neither part
  // holds the pair or the count itself.
  const std::string b = Unhex("CA 01 02 01 8B 10 00 01 01 61 04 02");
  const auto s = Ad(b).SplitBody();
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(Hex(s.head), "CA 01 02");
  EXPECT_EQ(Hex(s.body), "01 61 04 02");
  EXPECT_EQ(s.count, 1u);
  EXPECT_TRUE(s.inlineKeys);
  // With a standalone table the head grows by the table's bytes: 01 for one name, then 01 61 for
  // "a". The two zeros left over are the empty hot table and the count.
  const std::string standalone = Unhex("CA 01 03 01 01 61 00 00");
  EXPECT_EQ(Hex(Ad(standalone).SplitBody().head), "CA 01 03 01 01 61");
}

TEST(WireAccessLookup, InternedHotAndScan) {
  // Hot pairs (5 -> 1) and (5 -> 4): the later wins; id 6 only in the body.
  const std::string b = Unhex("CA 01 00 02 05 01 05 04 03 05 04 02 05 04 04 06 04 06");
  // In interned-names records a pair's offset leads to the value node, past the entry's id. The
  // body is 05 04 02 | 05 04 04 | 06 04 06, so offset 1 is the node 04 02 and offset 4 is the node
  // 04 04.
  Ad ad(b);
  EXPECT_EQ(Hex(ad.Lookup(5).value()), "04 04");
  EXPECT_EQ(Hex(ad.Lookup(6).value()), "04 06");
  EXPECT_FALSE(ad.Lookup(7));
  // A pair past the body fails even though the body holds the id.
  const std::string past = Unhex("CA 01 00 01 05 40 01 05 04 02");
  // The pair's offset is 0x40 = 64 while the body has three bytes. An id lookup trusts a pair that
  // names its id, so a bad offset ends in no answer and not in a scan.
  EXPECT_FALSE(Ad(past).Lookup(5));
  // A pair id of 2^32 fails the lookup and the hot walks.
  const std::string big = Unhex("CA 01 00 01 80 80 80 80 10 00 01 05 04 02");
  // The id's five bytes give 0x10 << 28 = 2^32, one past what a uint32_t holds. Cut down to 32
  // bits it would pass for id 0, so it has to be refused before any narrowing.
  EXPECT_FALSE(Ad(big).Lookup(5));
  EXPECT_FALSE(Ad(big).ForEachHot([](uint32_t, std::string_view) { return true; }));
  std::vector<uint32_t> buf;
  EXPECT_FALSE(Ad(big).ForEachHotBuf(buf, [](uint32_t, std::string_view) { return true; }));
}

TEST(WireAccessLookup, ByNameFoldsASCIIAndSurvivesCollisions) {
  const auto r = MustRecord("[ cpus = 4; Memory = 2048; name = \"x\" ]");
  // Hot names are given in lower case, and the record's "Memory" still has to match. One of the
  // lookups below can then be answered by the hot table, the other needs the body.
  const HotNameSet hot = {"memory"};
  std::string b;
  ASSERT_TRUE(EncodeInlineWithHot(b, r.get(), &hot).has_value());
  Ad ad(b);
  // Integers are stored as zigzag uvarints: 4 becomes 8, written 08, and 2048 becomes 4096 = 0x20
  // << 7, written 80 20.
  EXPECT_EQ(Hex(ad.LookupByName("CPUs").value()), "04 08");
  EXPECT_EQ(Hex(ad.LookupByName("MEMORY").value()), "04 80 20");
  EXPECT_FALSE(ad.LookupByName("nope"));
  // A hot pair whose hash is that of "cpus" but which points at another entry.
  std::string collide = Unhex("CA 01 02 01");
  // The finished record has the hash of "cpus" at offset 0, where the entry a = 1 lies, and cpus =
  // 2 after it. An equal hash is therefore no proof: the name at the offset must be compared too,
  // and on a mismatch the body is scanned.
  internal::AppendUvarint(collide, NameHash32("cpus"));
  collide += Unhex("00 02 01 61 04 02 04 63 70 75 73 04 04");
  EXPECT_EQ(Hex(Ad(collide).LookupByName("cpus").value()), "04 04");
  // An interned-names record finds nothing by name; a large pair id never matches.
  InternTable t;
  std::string interned;
  ASSERT_TRUE(Encode(interned, r.get(), t).has_value());
  EXPECT_FALSE(Ad(interned).LookupByName("cpus"));
  // The same oversized value that fails an id lookup is harmless here. It equals no 32-bit name
  // hash, so the search goes on to the body and finds a = 1.
  const std::string big = Unhex("CA 01 02 01 80 80 80 80 10 00 01 01 61 04 02");
  EXPECT_EQ(Hex(Ad(big).LookupByName("a").value()), "04 02");
}

TEST(WireAccessWalk, ForEachFamily) {
  // The predicate decides which names the table calls private, here "secret", and that is what the
  // redacting walk leaves out.
  InternTable t([](std::string_view n) { return n == "secret"; });
  const auto r = MustRecord("[ a = 1; secret = 2; c = { 3 } ]");
  std::string interned, inl;
  ASSERT_TRUE(Encode(interned, r.get(), t).has_value());
  ASSERT_TRUE(EncodeInline(inl, r.get()).has_value());

  std::string seen;
  // Joins what a walk shows into one string, so a single comparison checks names, nodes and their
  // order together.
  auto collect = [&](std::string_view name, std::string_view node) {
    seen += std::string(name) + "=" + Hex(node) + ";";
    return true;
  };
  // One set of expectations serves both key forms. Redaction goes by name, so it needs the table
  // for the inline-names record as well, though that record spells its own names.
  for (const std::string* b : {&interned, &inl}) {
    seen.clear();
    EXPECT_TRUE(Ad(*b).ForEachNamed(&t, collect));
    EXPECT_EQ(seen, "a=04 02;secret=04 04;c=0A 01 04 06;");
    seen.clear();
    EXPECT_TRUE(Ad(*b).ForEachNamedRedact(&t, collect));
    EXPECT_EQ(seen, "a=04 02;c=0A 01 04 06;");
  }
  // Without a table the ids cannot be turned into names, so the interned record is refused, while
  // the inline record needs no table for a plain walk. The last two checks show that the walks
  // bound to one key form refuse the other.
  EXPECT_FALSE(Ad(interned).ForEachNamed(nullptr, collect));
  EXPECT_TRUE(Ad(inl).ForEachNamed(nullptr, collect));
  EXPECT_FALSE(Ad(interned).ForEachNameNode(collect));
  EXPECT_FALSE(Ad(inl).ForEachIDNode([](uint32_t, std::string_view) { return true; }));

  int calls = 0;
  // The comma expression counts the call and then returns false to stop. A walk stopped by its
  // callback still reports true; false is kept for refused or malformed records.
  EXPECT_TRUE(Ad(interned).ForEach([&](uint32_t, std::string_view) { return ++calls, false; }));
  EXPECT_EQ(calls, 1);

  std::string raw;
  EXPECT_TRUE(Ad(inl).ForEachRaw([&](uint32_t id, std::string name, std::string_view) {
    raw += std::to_string(id) + name;
    return true;
  }));
  // With inline keys there is no id, so 0 stands before each name.
  EXPECT_EQ(raw, "0a0secret0c");

  // An id the table does not know is skipped by both named walks.
  const std::string unknown = Unhex("CA 01 00 00 02 63 04 02 00 04 04");
  seen.clear();
  EXPECT_TRUE(Ad(unknown).ForEachNamed(&t, collect));
  EXPECT_EQ(seen, "a=04 04;");
  // A malformed entry fails the walk after the good ones.
  const std::string cut = Unhex("CA 01 02 00 02 01 61 04 02 01 62 05 00");
  calls = 0;
  EXPECT_FALSE(Ad(cut).ForEachNameNode([&](std::string_view, std::string_view) { return ++calls, true; }));
  EXPECT_EQ(calls, 1);
}

// The walk for one ASCII name shows exactly the entries ForEachNameNode shows
// that are spelt like it or hold a byte past ASCII, and answers alike, for
// whole records, a cut one and one that stops early.
TEST(WireAccessWalk, ForEachNameNodeLikeIsTheFilteredWalk) {
  // Three spellings of one name, a longer and a shorter neighbour, a name to be given bytes past
  // ASCII, and a nested record whose member must not be taken for a top-level entry.
  const auto r = MustRecord("[ Key = \"a\"; kEY = 2; Keys = 3; Ke = { 4 }; Kxxy = \"x\"; b = [ c = 5 ]; KEY = \"z\" ]");
  std::string inl;
  ASSERT_TRUE(EncodeInline(inl, r.get()).has_value());
  // A name past ASCII, which the language's parser does not write.
  const size_t wide = inl.find("Kxxy");
  ASSERT_NE(wide, std::string::npos);
  // Two bytes replace two bytes, so the name's length prefix and everything after it stay valid.
  // The name now reads K, the two UTF-8 bytes of an accented e, then y.
  inl.replace(wide + 1, 2, "\xC3\xA9");
  const std::string cut = Unhex("CA 01 02 00 02 03 4B 65 79 04 02 01 62 05 00");
  const std::string notInline = Unhex("CA 01 00 00 02 63 04 02 00 04 04");
  // The three inputs are a whole record, one whose second entry is cut short, and an
  // interned-names record that both walks must refuse. Stopping after 1 or 2 shown entries checks
  // that stopping early hides the cut entry from both walks alike.
  for (const std::string* b : std::initializer_list<const std::string*>{&inl, &cut, &notInline})
    for (const std::string_view name : {"key", "KEY", "b", "nope", ""})
      for (const int stopAfter : {1, 2, 100}) {
        SCOPED_TRACE(Hex(*b) + " " + std::string(name) + " " + std::to_string(stopAfter));
        std::string want, got;
        int n = 0;
        // Inside this callback got is the entry's name and hides the outer string of the same
        // name; the expected text goes into want.
        const bool wantOK = Ad(*b).ForEachNameNode([&](std::string_view got, std::string_view node) {
          bool like = FoldEqualBytes(got, name);
          for (const char ch : got) like |= static_cast<unsigned char>(ch) >= 0x80;
          // An entry that is filtered out returns true without touching n, because
          // ForEachNameNodeLike would not call its callback for it. Counting it here would make
          // the two walks stop at different entries.
          if (!like) return true;
          want += std::string(got) + "=" + Hex(node) + ";";
          return ++n < stopAfter;
        });
        n = 0;
        // Here the parameter name hides the name being searched for, so what is collected is the
        // entry's own spelling.
        const bool gotOK = Ad(*b).ForEachNameNodeLike(name, [&](std::string_view name, std::string_view node) {
          got += std::string(name) + "=" + Hex(node) + ";";
          return ++n < stopAfter;
        });
        EXPECT_EQ(gotOK, wantOK);
        EXPECT_EQ(got, want);
      }
}

TEST(WireAccessWalk, HotWalks) {
  InternTable t;
  const auto r = MustRecord("[ a = 1; b = 2; c = 3 ]");
  // Interning "c" before "a" gives c the id 0 and a the id 1, so id order and record order differ.
  // The walk below expects a first, which shows the pairs follow the record here and not the ids.
  const HotIDSet ids = {t.Intern("c"), t.Intern("a")};
  std::string interned;
  ASSERT_TRUE(EncodeWithHot(interned, r.get(), t, &ids).has_value());
  std::string seen;
  EXPECT_TRUE(Ad(interned).ForEachHot([&](uint32_t id, std::string_view node) {
    seen += std::to_string(id) + ":" + Hex(node) + ";";
    return true;
  }));
  EXPECT_EQ(seen, "1:04 02;0:04 06;");
  // The buffer starts with more values than the record needs, so leftovers from an earlier use
  // would show in the comparison below.
  std::vector<uint32_t> buf = {9, 9, 9, 9, 9, 9};
  EXPECT_TRUE(Ad(interned).ForEachHotBuf(buf, [](uint32_t, std::string_view) { return true; }));
  // Two pairs as id and offset: id 1 at 1 and id 0 at 7. Every entry takes three bytes, an id and
  // a two-byte integer, so the third entry starts at 6 and its value node at 7.
  EXPECT_EQ(buf, (std::vector<uint32_t>{1, 1, 0, 7}));

  const HotNameSet names = {"b", "c"};
  std::string inl;
  ASSERT_TRUE(EncodeInlineWithHot(inl, r.get(), &names).has_value());
  seen.clear();
  EXPECT_TRUE(Ad(inl).ForEachHotInlineBuf(buf, [&](uint32_t hash, std::string_view name, std::string_view node) {
    // The hash handed out is the one stored in the pair. For a record written by the encoder it
    // must be the hash of the name found at the pair's offset.
    EXPECT_EQ(hash, NameHash32(name));
    seen += std::string(name) + ":" + Hex(node) + ";";
    return true;
  }));
  EXPECT_EQ(seen, "b:04 04;c:04 06;");
  // Each buffered walk accepts one key form. The pair layout alone would not tell a hash from an
  // id, so the header flags have to decide.
  EXPECT_FALSE(Ad(interned).ForEachHotInlineBuf(buf, [](uint32_t, std::string_view, std::string_view) { return true; }));
  EXPECT_FALSE(Ad(inl).ForEachHotBuf(buf, [](uint32_t, std::string_view) { return true; }));
}

std::string NestedRecordNodes(int n) {
  // Builds n records one inside the other, for n of at least 1. Each wrapper is a record tag, no
  // hot pairs, one member and its id 0, whose value is the next record; the innermost has no
  // members.
  std::string node;
  for (int i = 0; i < n - 1; ++i) node += Unhex("0B 00 01 00");
  node += Unhex("0B 00 00");
  return node;
}

TEST(WireAccessNode, NodeLen) {
  // A length is given for a whole node and nothing for a broken one: the real has seven of its
  // eight bytes, the list of two booleans takes four bytes in all, and 18 is not a known tag.
  EXPECT_EQ(NodeLen(Unhex("04 02")), 2u);
  EXPECT_FALSE(NodeLen(Unhex("05 00 00 00 00 00 00 00")));
  EXPECT_EQ(NodeLen(Unhex("0A 02 03 02")), 4u);
  EXPECT_FALSE(NodeLen(Unhex("18")));
  EXPECT_FALSE(NodeLen(""));
  // The nesting limit from both sides: 1000 records are measured, 1001 are refused. The limit
  // keeps hostile or broken input from driving the walk too deep.
  EXPECT_EQ(NodeLen(NestedRecordNodes(1000)), NestedRecordNodes(1000).size());
  EXPECT_FALSE(NodeLen(NestedRecordNodes(1001)));
  // The key form must be given, since the bytes do not tell it: 01 61 is a one-byte name here, but
  // would read as id 1 followed by a node with tag 61 if keys were ids.
  EXPECT_EQ(NodeLenKeyed(Unhex("0B 00 01 01 61 04 02"), true), 7u);
  // The node is cut out at its own length, so the byte after it is left off. The result is a view
  // of the temporary string, usable here because Hex copies it within the same expression.
  EXPECT_EQ(Hex(nodeBytesAt(Unhex("00 04 02 00"), 1).value()), "04 02");
  EXPECT_FALSE(nodeBytesAt(Unhex("04 02"), -1));
  // An offset equal to the size is refused like a negative one, as no node can start there.
  EXPECT_FALSE(nodeBytesAt(Unhex("04 02"), 2));
}

TEST(WireAccessNode, RecordMembers) {
  // A record node has no header of its own: after the tag come the hot count 0, the member count
  // 2, and the members 3 = 1 and 5 = 2. A name lookup ignores ASCII case, and a node with another
  // tag, such as the list 0A, has no members.
  EXPECT_EQ(Hex(RecordMemberID(Unhex("0B 00 02 03 04 02 05 04 04"), 5).value()), "04 04");
  EXPECT_FALSE(RecordMemberID(Unhex("0B 00 02 03 04 02 05 04 04"), 6));
  EXPECT_EQ(Hex(RecordMemberName(Unhex("0B 00 01 01 41 04 02"), "a").value()), "04 02");
  EXPECT_FALSE(RecordMemberName(Unhex("0A 00"), "a"));
  EXPECT_FALSE(RecordMemberName("", "a"));
}

// Scans step over nodes with their own walk; it must end every node where the
// recursive walk does, and refuse what that walk refuses.
TEST(WireAccessNode, ScanWalkAgreesWithNodeLen) {
  std::vector<std::string> nodes;
  // Depths on both sides of the limit of 1000 and some well below it, so a change of method at
  // some depth, or an off-by-one at the limit, would show as a disagreement.
  for (int depth : {1, 2, 47, 48, 49, 100, 999, 1000, 1001}) {
    std::string unary, list;
    for (int i = 0; i < depth; ++i) {
      // One more level of a unary operator around whatever is appended later; the leaf is added
      // once the loop is done.
      unary += Unhex("09 00");
      list += Unhex("0A 02 04 02");  // a list of an integer and the next list
    }
    nodes.push_back(unary + Unhex("04 02"));
    nodes.push_back(list + Unhex("00"));
  }
  // Integers of every length, each cut at every byte below.
  for (uint64_t v : {uint64_t{64}, uint64_t{1} << 20, uint64_t{1767225600}, uint64_t{1} << 55, UINT64_MAX}) {
    // The numbers go in as raw uvarints, already in zigzag form, and take 1, 3, 5, 8 and 10 bytes.
    std::string n = "\x04";
    internal::AppendUvarint(n, v);
    nodes.push_back(n);
  }
  const auto r = MustRecord(
      "[ e = (a + b * -c) ? f(x, \"s\", { 1, 2.5, [ q = 1 ] }) : y.z ?: w[0]; t = TARGET.m =?= undefined; "
      "l = { }; g = strcat(\"a\", 1, true); big = 123456789012; n = -(7) ]");
  std::string enc;
  // Inline names are used because both walks below read nested keys as names; an interned record's
  // nodes would be misread.
  ASSERT_TRUE(EncodeInline(enc, r.get()));
  ASSERT_TRUE(Ad(enc).ForEachNameNode([&](std::string_view, std::string_view node) {
    nodes.emplace_back(node);
    return true;
  }));
  for (const std::string& n : nodes) {
    // A node of up to 40 bytes is cut at every length. A longer one is tried whole and with its
    // last one to three bytes gone, which keeps the deeply nested nodes affordable.
    for (size_t cut = n.size() > 40 ? n.size() - 3 : 0; cut <= n.size(); ++cut) {
      // A cut node gets a lone integer tag in place of the missing bytes. That is not bound to be
      // malformed: 04 02 cut after its first byte becomes 04 04, the integer 2. The expected
      // result is therefore worked out from b and not from the cut.
      const std::string b = n.substr(0, cut) + (cut < n.size() ? "" : "\x04");
      const auto want = NodeLenKeyed(b, true);
      std::optional<std::string_view> got;
      // The node is wrapped as the one member "k" of a record, so the lookup has to find where the
      // node ends. The view left in got points into a temporary that is gone after this line; its
      // size may still be used, its bytes may not.
      if (auto s = RecordMemberName(Unhex("0B 00 01 01 6B") + b, "k")) got = s;
      ASSERT_EQ(got.has_value(), want.has_value()) << Hex(b.substr(0, 40));
      if (want) {
        EXPECT_EQ(got->size(), *want) << Hex(b.substr(0, 40));
      }
    }
  }
}

TEST(WireAccessName, HashAndFoldEquality) {
  // The hash is 32-bit FNV-1a over the name with ASCII letters lowered, so the empty name gives
  // the starting value. One byte gives (start ^ byte) * 16777619, kept to 32 bits, as the check on
  // 0xC4 works out.
  EXPECT_EQ(NameHash32(""), 0x811C9DC5u);
  EXPECT_EQ(NameHash32("CPUs"), NameHash32("cpus"));
  // Byte 0xC4 enters the hash unchanged.
  EXPECT_EQ(NameHash32("\xC4"), (0x811C9DC5u ^ 0xC4u) * 16777619u);
  // C4 and E4 differ by 0x20, as do 84 and A4 in the UTF-8 pair below. Both differences look like
  // letter case but lie past ASCII and must count.
  EXPECT_NE(NameHash32("\xC4"), NameHash32("\xE4"));
  EXPECT_TRUE(FoldEqualBytes("Memory", "MEMORY"));
  EXPECT_FALSE(FoldEqualBytes("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(FoldEqualBytes("ab", "abc"));
  // '[' is 5B and '{' is 7B, again 0x20 apart, yet neither is a letter. A comparison that just
  // ignored that bit would take them for equal.
  EXPECT_FALSE(FoldEqualBytes("[", "{"));
}

TEST(WireAccessNode, ClassifyNode) {
  // The class comes from the tag byte alone, so a bare tag without its payload is still
  // classified. Empty input, an unknown tag and an enum value out of range all come out as
  // "invalid" instead of failing.
  EXPECT_EQ(String(ClassifyNode("")), "invalid");
  EXPECT_EQ(String(ClassifyNode(Unhex("03"))), "bool");
  EXPECT_EQ(String(ClassifyNode(Unhex("0B"))), "rovel");
  EXPECT_EQ(String(ClassifyNode(Unhex("17"))), "encrypted");
  EXPECT_EQ(String(ClassifyNode(Unhex("16"))), "expr");
  EXPECT_EQ(String(ClassifyNode(Unhex("18"))), "invalid");
  EXPECT_EQ(String(static_cast<NodeClass>(99)), "invalid");
}

TEST(WireAccessLiteral, LiteralAndNumberValues) {
  auto lit = LiteralValue(Unhex("03"));
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->Kind, kLitBool);
  EXPECT_TRUE(lit->Bool);
  // Zigzag 3 is odd, hence negative: (3 >> 1) ^ -1 = 1 ^ -1 = -2.
  EXPECT_EQ(LiteralValue(Unhex("04 03"))->Int, -2);
  EXPECT_FALSE(LiteralValue(Unhex("05 00 00 00 00 00 00 00")));
  EXPECT_FALSE(LiteralValue(Unhex("07 00 05")));
  // The string claims five bytes and has one, so there is no value. In the next case the length 2
  // ends the string, and the FF after it is ignored.
  EXPECT_FALSE(LiteralValue(Unhex("06 05 61")));
  EXPECT_EQ(LiteralValue(Unhex("06 02 61 62 FF"))->Str, "ab");
  // 09 00 is unary minus and 11 a parenthesis, so this reads -(5), the 0A being zigzag for 5. The
  // line after it has two minus signs, which cancel out around 1.5.
  EXPECT_EQ(NumberValue(Unhex("09 00 11 04 0A"))->Int, -5);
  EXPECT_EQ(NumberValue(Unhex("09 00 09 00 05 00 00 00 00 00 00 F8 3F"))->Real, 1.5);
  // Operator 02 is not a sign, so the number beneath it is not taken.
  EXPECT_FALSE(NumberValue(Unhex("09 02 04 02")));
  // The sign is applied to the real itself: minus 0.0 must come out as -0.0. It compares equal to
  // 0.0, so only signbit can tell them apart.
  EXPECT_TRUE(std::signbit(NumberValue(Unhex("09 00 05 00 00 00 00 00 00 00 00"))->Real));
  std::string prefixes;
  // 63 wrappers are accepted and a 64th is refused, even though the number beneath them is sound.
  for (int i = 0; i < 63; ++i) prefixes += Unhex("11");
  EXPECT_TRUE(NumberValue(prefixes + Unhex("04 02")));
  EXPECT_FALSE(NumberValue(prefixes + Unhex("11 04 02")));
  EXPECT_TRUE(IsLiteralNode(Unhex("01")));
  // A signed number counts as a literal here, although its node is an operator node.
  EXPECT_TRUE(IsLiteralNode(Unhex("09 00 04 02")));
  EXPECT_FALSE(IsLiteralNode(Unhex("07 00 05")));
  EXPECT_FALSE(IsLiteralNode(""));
  EXPECT_EQ(StringLiteralValue(Unhex("06 01 61")), "a");
  EXPECT_FALSE(StringLiteralValue(Unhex("06 02 61")));
}

TEST(WireAccessLiteral, ScalarLists) {
  // An empty list is a success with count 0, which differs from the empty optional given for a
  // node that does not qualify.
  EXPECT_EQ(ScalarListElems(Unhex("0A 00")), 0u);
  int calls = 0;
  std::string kinds;
  // Two elements, the integer 1 and the string "a", give the kinds 3 and 5.
  EXPECT_EQ(ScalarListElems(Unhex("0A 02 04 02 06 01 61"), [&](std::string_view e) {
              ++calls;
              kinds += std::to_string(ElemKind(e));
              return true;
            }),
            2u);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(kinds, "35");
  // Four ways to fail: an error element, a byte left after the last element, a count of 5 with one
  // byte behind it, and a callback that stops. The second is stricter than LiteralValue, which
  // ignores trailing bytes, and the last differs from the record walks, where stopping counts as
  // success.
  EXPECT_FALSE(ScalarListElems(Unhex("0A 01 01")));
  EXPECT_FALSE(ScalarListElems(Unhex("0A 01 04 02 00")));
  EXPECT_FALSE(ScalarListElems(Unhex("0A 05 00")));
  EXPECT_FALSE(ScalarListElems(Unhex("0A 01 04 02"), [](std::string_view) { return false; }));
  // ElemKind goes by the tag and does not check the payload, so a real tag without its eight bytes
  // still gives the real kind.
  EXPECT_EQ(ElemKind(Unhex("00")), kLitUndefined);
  EXPECT_EQ(ElemKind(Unhex("02")), kLitBool);
  EXPECT_EQ(ElemKind(Unhex("05")), kLitReal);
  EXPECT_EQ(ElemKind(Unhex("07")), kLitError);
}

}  // namespace
}  // namespace rovel::wire

namespace rovel::wire {
namespace {

using testing::MustRecord;
using testing::Unhex;

// The byte-at-a-time rule the word-at-a-time comparison must keep.
bool SlowFoldEqual(std::string_view a, std::string_view b) {
  // Only A to Z are moved, by adding 0x20; all other bytes, those past ASCII included, must match
  // exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<uint8_t>(x + 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<uint8_t>(y + 0x20);
    if (x != y) return false;
  }
  return true;
}

TEST(WireFoldEqual, EveryBytePairAtEveryWordPosition) {
  // Each pair of bytes, placed where the short, whole-word and overlapping-tail reads
  // of the comparison put it.
  for (size_t len : {1, 3, 4, 7, 8, 9, 13, 16, 17}) {
    // First, middle and last byte, while the rest of both strings stays equal, so the pair under
    // test alone decides the result. With length 1 the three positions are the same.
    for (size_t at : {size_t{0}, len / 2, len - 1}) {
      std::string a(len, 'q'), b(len, 'q');
      for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          ASSERT_EQ(FoldEqualBytes(a, b), SlowFoldEqual(a, b)) << len << " " << at << " " << x << " " << y;
          // FoldEqualsLower expects its second argument to be lowered already, so pairs with a
          // capital on that side are outside its terms and are not compared.
          if (y < 'A' || y > 'Z') {
            ASSERT_EQ(FoldEqualsLower(a, b), SlowFoldEqual(a, b)) << len << " " << at << " " << x << " " << y;
          }
        }
      }
    }
  }
}

TEST(WireUvarint, EveryLengthWithAndWithoutRoomForAWord) {
  // Values on both sides of a length change: 127 takes one byte and 128 two, 16383 two and 16384
  // three, 2^35 - 1 five and 2^35 six, 2^56 - 1 eight and 2^56 nine. The largest takes ten.
  const uint64_t values[] = {0, 1, 127, 128, 16383, 16384, (uint64_t{1} << 35) - 1, uint64_t{1} << 35,
                             (uint64_t{1} << 56) - 1, uint64_t{1} << 56, UINT64_MAX};
  for (uint64_t v : values) {
    std::string enc;
    internal::AppendUvarint(enc, v);
    for (size_t pad : {0, 1, 7, 8, 12}) {
      // A byte in front makes the reader start at position 1. The FF padding has its continuation
      // bit set, so a reader that took in bytes past the number would return a wrong value or
      // position.
      const std::string b = "\x05" + enc + std::string(pad, '\xFF');
      size_t pos = 1;
      uint64_t got = 0;
      ASSERT_TRUE(internal::ReadUvarint(b, &pos, &got)) << v << " pad " << pad;
      EXPECT_EQ(got, v);
      EXPECT_EQ(pos, 1 + enc.size());
      // Cut short, it fails and leaves the position alone.
      const std::string cut = b.substr(0, enc.size());
      pos = 1;
      EXPECT_FALSE(internal::ReadUvarint(cut, &pos, &got)) << v;
      EXPECT_EQ(pos, 1u);
    }
  }
  // A tenth byte above 1 and an eleventh byte are refused, with room to spare.
  for (const char* hex : {"FF FF FF FF FF FF FF FF FF 02 00 00", "FF FF FF FF FF FF FF FF FF 81 00 00"}) {
    const std::string b = Unhex(hex);
    size_t pos = 0;
    uint64_t got = 0;
    EXPECT_FALSE(internal::ReadUvarint(b, &pos, &got)) << hex;
  }
}

// What NameLookup must agree with.
void ExpectSameAsLookupByName(std::string_view rec, std::string_view name) {
  // Looks one name up both ways and compares found or not, then the node, then the value read from
  // it. Absent and unreadable are not told apart, as LookupByName has no way to say which it was.
  // A failed ASSERT leaves this helper but not the test that called it.
  NameLookup look;
  look.Reset(rec);
  std::string_view node;
  const NameLookup::Status s = look.Find(NameLookup::Key::Of(name), &node);
  const auto want = Ad(rec).LookupByName(name);
  ASSERT_EQ(s == NameLookup::Status::kFound, want.has_value()) << name;
  if (want) {
    EXPECT_EQ(node, *want) << name;
    std::optional<ScalarView> v;
    // Reset sends the lookup back to its unread state, so FindScalar has to open the record itself
    // and does not profit from the Find before it.
    look.Reset(rec);
    ASSERT_EQ(look.FindScalar(NameLookup::Key::Of(name), &v), NameLookup::Status::kFound) << name;
    const auto lit = ScalarValue(*want);
    ASSERT_EQ(v.has_value(), lit.has_value()) << name;
    if (lit) {
      EXPECT_EQ(v->Kind, lit->Kind);
      EXPECT_EQ(v->Int, lit->Int);
      // Comparing the bits keeps 0.0 and -0.0 apart and lets equal NaNs match, neither of which ==
      // would do.
      EXPECT_EQ(std::bit_cast<uint64_t>(v->Real), std::bit_cast<uint64_t>(lit->Real));
      EXPECT_EQ(v->Str, lit->Str);
    }
  }
}

TEST(WireNameLookup, AgreesWithLookupByName) {
  std::string many = "[ ";
  HotNameSet manyHot;
  // Twenty hot names exceed the 16 pairs NameLookup holds in its arrays, so looking them up goes
  // through the walk over the pairs.
  for (int i = 0; i < 20; ++i) {
    many += "h" + std::to_string(i) + " = " + std::to_string(i * 1000) + "; ";
    manyHot.insert("h" + std::to_string(i));
  }
  many += "]";
  struct Case {
    std::string text;
    HotNameSet hot;
  };
  // Between them the records hold every literal kind, an expression, a list and a string of 200
  // bytes, whose length needs a second byte. That string is past what ScalarValue reads inline.
  const std::vector<Case> cases = {
      {"[ Arch = \"X86_64\"; RequestMemory = 2048; Owner = \"alice\"; Cmd = a + 1; N = -5; "
       "R = 2.5; B = true; U = undefined; E = error; L = { 1, 2 }; Long = \"" + std::string(200, 'x') + "\" ]",
       {"arch", "requestmemory", "owner", "cmd", "long"}},
      {"[ Arch = \"X86_64\"; RequestMemory = 2048; Owner = \"alice\" ]", {}},
      {"[ a = 1 ]", {"a"}},  // the hot table ends within a word of the record's end
      {"[ ]", {}},
      {many, manyHot},  // more pairs than are held
  };
  const char* names[] = {"Arch", "ARCH", "arch", "RequestMemory", "owner", "Cmd", "N", "R", "B", "U", "E",
                         "L", "Long", "missing", "a", "A", "h0", "H19", "h7", ""};
  for (const auto& c : cases) {
    std::string enc;
    ASSERT_TRUE(EncodeInlineWithHot(enc, MustRecord(c.text).get(), &c.hot));
    for (const char* n : names) ExpectSameAsLookupByName(enc, n);
  }
}

// A record may hold one name twice (the tree parser keeps both, as do the stream
// encoder and stored bytes); its record form keeps the last, so every lookup does.
TEST(WireAccessLookup, DuplicateNamesGiveTheLastValue) {
  // One record text, the names to make hot, the name to look up and the value node expected of its
  // last entry.
  struct Case {
    const char* text;
    HotNameSet hot;
    const char* name;
    const char* want;  // the value node, hex
  };
  const Case cases[] = {
      {"[ f = 1; f = 2 ]", {}, "f", "04 04"},
      {"[ f = 1; f = 2 ]", {"f"}, "f", "04 04"},
      {"[ f = 1; g = 3; F = 2 ]", {}, "F", "04 04"},
      {"[ f = 1; g = 3; F = 2 ]", {"f"}, "f", "04 04"},
      {"[ f = 1; g = 3; F = 2 ]", {"g"}, "f", "04 04"},  // other names hot
      {"[ f = 1; f = 2; f = 3 ]", {}, "f", "04 06"},
      {"[ f = 1; f = 2; f = 3 ]", {"f"}, "f", "04 06"},
      {"[ a = 0; f = 1; b = 5; F = 2; c = 6; f = 3 ]", {"a", "b", "c"}, "f", "04 06"},
      {"[ f = \"x\"; f = { 1 } ]", {}, "f", "0A 01 04 02"},
  };
  for (const auto& c : cases) {
    const auto r = MustRecord(c.text);
    std::string enc;
    ASSERT_TRUE(EncodeInlineWithHot(enc, r.get(), &c.hot)) << c.text;
    EXPECT_EQ(Hex(Ad(enc).LookupByName(c.name).value()), c.want) << c.text;
    NameLookup look;
    look.Reset(enc);
    std::string_view node;
    ASSERT_EQ(look.Find(NameLookup::Key::Of(c.name), &node), NameLookup::Status::kFound) << c.text;
    EXPECT_EQ(Hex(node), c.want) << c.text;
    ExpectSameAsLookupByName(enc, c.name);
    // Several names in one pass, the duplicate among them.
    const NameLookup::Key keys[] = {NameLookup::Key::Of("g"), NameLookup::Key::Of(c.name),
                                    NameLookup::Key::Of("nope")};
    std::string_view nodes[3];
    NameLookup::Status st[3];
    look.Reset(enc);
    look.FindAll(keys, 3, st, nodes);
    ASSERT_EQ(st[1], NameLookup::Status::kFound) << c.text;
    EXPECT_EQ(Hex(nodes[1]), c.want) << c.text;
    EXPECT_EQ(st[2], NameLookup::Status::kAbsent) << c.text;
    // The same record interned, hot by id or not, and as a nested record.
    InternTable table;
    HotIDSet ids;
    // Hot names become hot ids in the same table the encoder uses. The checks rely on the table
    // giving "f" and "F" one id; otherwise the lookup by id would not see the two spellings as one
    // name.
    for (const auto& h : c.hot) ids.insert(table.Intern(h));
    std::string interned;
    ASSERT_TRUE(EncodeWithHot(interned, r.get(), table, &ids)) << c.text;
    const uint32_t id = table.Intern(c.name);
    EXPECT_EQ(Hex(Ad(interned).Lookup(id).value()), c.want) << c.text;
    // Dropping the three header bytes and putting a record tag in front turns the record into a
    // nested record node, as both go on with the hot table, the count and the entries. This holds
    // for records without a standalone name table, which would otherwise come first.
    EXPECT_EQ(Hex(RecordMemberName(std::string(1, static_cast<char>(TagRecord)) + enc.substr(3), c.name).value()),
              c.want)
        << c.text;
    EXPECT_EQ(Hex(RecordMemberID(std::string(1, static_cast<char>(TagRecord)) + interned.substr(3), id).value()),
              c.want)
        << c.text;
  }
  // The stream encoder writes both entries too; the later one counts.
  const HotNameSet hot = {"mem"};
  // Runs the same steps without and with a hot table. The cast gives both list elements one type,
  // which the loop needs to deduce the list.
  for (const HotNameSet* h : {static_cast<const HotNameSet*>(nullptr), &hot}) {
    StreamEncoder s = NewInlineStreamEncoder(h);
    s.Int("Mem", 1);
    s.Int("x", 7);
    s.Int("MEM", 2);
    std::string b;
    ASSERT_TRUE(s.Bytes(b));
    EXPECT_EQ(Hex(Ad(b).LookupByName("mem").value()), "04 04");
    ExpectSameAsLookupByName(b, "mem");
  }
}

TEST(WireNameLookup, HashMatchOnAnotherNameFallsBackToTheScan) {
  // One hot pair carrying the hash of "a" but pointing at the entry "b"; "a" follows.
  std::string rec = Unhex("CA 01 02 01");
  internal::AppendUvarint(rec, NameHash32("a"));
  rec += Unhex("00 02 01 62 04 02 01 61 04 04");
  NameLookup look;
  look.Reset(rec);
  std::string_view node;
  ASSERT_EQ(look.Find(NameLookup::Key::Of("A"), &node), NameLookup::Status::kFound);
  EXPECT_EQ(node, Unhex("04 04"));
  // There is no Reset between these lookups: one opened record answers several names. No pair has
  // the hash of "b", so its entry is found by the scan, while "c" is absent and not unreadable, as
  // every entry could be read.
  ASSERT_EQ(look.Find(NameLookup::Key::Of("b"), &node), NameLookup::Status::kFound);
  EXPECT_EQ(node, Unhex("04 02"));
  EXPECT_EQ(look.Find(NameLookup::Key::Of("c"), &node), NameLookup::Status::kAbsent);
}

TEST(WireNameLookup, UnreadableRecordsAreToldApartFromAbsentNames) {
  std::string enc;
  ASSERT_TRUE(EncodeInline(enc, MustRecord("[ a = 1; bb = \"xy\"; c = 2 ]").get()));
  std::string interned;
  InternTable table;
  ASSERT_TRUE(Encode(interned, MustRecord("[ a = 1 ]").get(), table));
  // No bytes at all, headers cut after one or two bytes, interned names, and a record without the
  // last byte of its last value. The name asked for in the last case is the very entry that was
  // cut.
  const std::string cases[] = {"", "\xCA", "\xCA\x01", interned, enc.substr(0, enc.size() - 1)};
  for (const std::string& b : cases) {
    NameLookup look;
    look.Reset(b);
    std::string_view node;
    EXPECT_EQ(look.Find(NameLookup::Key::Of("c"), &node), NameLookup::Status::kUnreadable) << testing::Hex(b);
  }
  // Every cut of a record answers as LookupByName does, and never reads past it.
  for (size_t n = 0; n <= enc.size(); ++n) {
    const std::string cut = enc.substr(0, n);
    for (const char* name : {"a", "bb", "c", "d"}) ExpectSameAsLookupByName(cut, name);
  }
}

// Hand-built records whose layouts differ from one record to the next, as a
// scan meets them: names moved, missing, repeated or in another letter case,
// hot and not, hot pairs written longer than they need (a reader by value
// still matches them), offsets into a value or past the end, and malformed
// parts. One NameLookup reused across all of them, for one name and for all at
// once, answers as LookupByName does for each record alone.
namespace layouts {

// A uvarint written in at least `width` bytes.
std::string Uv(uint64_t v, size_t width = 1) {
  std::string out;
  internal::AppendUvarint(out, v);
  // Lengthens the number without changing it: the last byte gets its continuation bit and a zero
  // byte follows, adding seven zero bits at the top. For example, 5 at width 2 is 85 00 and at
  // width 3 is 85 80 00.
  while (out.size() < width) {
    out.back() = static_cast<char>(out.back() | 0x80);
    out.push_back('\0');
  }
  return out;
}

std::string Entry(std::string_view name, std::string_view node) {
  // The node is taken as raw bytes and not checked, so a test can put a malformed one in.
  return Uv(name.size()) + std::string(name) + std::string(node);
}

// An integer node in zigzag form: 2 gives 04 04 and -1 gives 04 01.
std::string Int(int64_t v) { return "\x04" + Uv(static_cast<uint64_t>((v << 1) ^ (v >> 63))); }

// The hash is kept as bytes and not as a number, so a test can write it with padding or past 32
// bits. The offset counts from the first entry, and offWidth pads it in the same way.
struct Pair {
  std::string hash;  // the hash's bytes as written
  uint64_t off;
  size_t offWidth = 1;
};

// Header, hot pairs, count and body; count -1 gives the number of entries.
std::string Rec(const std::vector<Pair>& hot, const std::vector<std::string>& entries, int64_t count = -1,
                std::string_view tail = {}, uint8_t flags = FlagInlineNames) {
  std::string r = "\xCA\x01";
  r.push_back(static_cast<char>(flags));
  r += Uv(hot.size());
  for (const Pair& p : hot) r += p.hash + Uv(p.off, p.offWidth);
  // The count is written as given, even when it disagrees with the entries; that is how the tests
  // make records that claim too many or too few.
  r += Uv(count < 0 ? entries.size() : static_cast<uint64_t>(count));
  for (const std::string& e : entries) r += e;
  r += tail;
  return r;
}

// The body offset of entry i.
uint64_t At(const std::vector<std::string>& entries, size_t i) {
  // Adds up the sizes of the entries before i. With i equal to the number of entries it gives the
  // end of the body, which is where the next entry will be placed.
  uint64_t off = 0;
  for (size_t k = 0; k < i; ++k) off += entries[k].size();
  return off;
}

std::string H(std::string_view name, size_t width = 1) { return Uv(NameHash32(name), width); }

}  // namespace layouts

TEST(WireNameLookup, ReusedAcrossDifferingLayoutsAgreesWithLookupByName) {
  using namespace layouts;
  // The string node is written as two literals because a hex escape runs on through hex digits:
  // the a of "alice" would otherwise be swallowed by \x05.
  const std::vector<std::string> plain = {Entry("QDate", Int(1700000000)), Entry("JobStatus", Int(2)),
                                          Entry("Owner", "\x06\x05" "alice")};
  const std::vector<std::string> moved = {Entry("Owner", "\x06\x03" "bob"), Entry("jobstatus", Int(4)),
                                          Entry("QDATE", Int(1700000300))};
  const std::vector<std::string> twice = {Entry("JobStatus", Int(1)), Entry("QDate", Int(5)),
                                          Entry("JOBSTATUS", Int(3))};
  // A string whose bytes read as an entry "a" = 5.
  const std::vector<std::string> inside = {Entry("s", "\x06\x04\x01" "a" "\x04\x0A"), Entry("a", Int(1))};
  std::vector<std::string> many;
  std::vector<Pair> manyHot;
  for (int i = 0; i < 20; ++i) {
    const std::string n = "h" + std::to_string(i);
    // The pair is added before its entry, so At over all entries so far is the offset the new
    // entry is about to get.
    manyHot.push_back({H(n, i == 7 ? 3 : 1), At(many, many.size())});
    many.push_back(Entry(n, Int(i)));
  }
  struct Case {
    const char* what;
    std::string rec;
  };
  // Rows give bytes and no expected answers; those come from LookupByName. Where a row uses
  // substr(3), it drops the three header bytes so that another header, or a name table, can be put
  // in front of the same pairs and entries.
  const std::vector<Case> cases = {
      {"no hot table", Rec({}, plain)},
      {"QDate hot", Rec({{H("qdate"), At(plain, 0)}}, plain)},
      {"moved, other case, hot", Rec({{H("QDate"), At(moved, 2)}, {H("owner"), At(moved, 0)}}, moved)},
      {"missing names", Rec({}, {Entry("Owner", "\x06\x01x")})},
      {"repeated, not hot", Rec({}, twice)},
      {"repeated, hot on the last", Rec({{H("jobstatus"), At(twice, 2)}}, twice)},
      // No writer points a hot pair at an earlier entry of a repeated name, but
      // bytes may: the plain lookup then answers from the pair.
      {"repeated, hot on the first", Rec({{H("jobstatus"), At(twice, 0)}}, twice)},
      {"padded hash, hot on the first", Rec({{H("jobstatus", 2), At(twice, 0)}}, twice)},
      {"padded hash, six bytes", Rec({{H("jobstatus", 6), At(twice, 0)}}, twice)},
      {"padded hash, last pair", Rec({{H("qdate"), At(twice, 1)}, {H("jobstatus", 4), At(twice, 0)}}, twice)},
      {"padded offset", Rec({{H("jobstatus"), At(twice, 0), 7}}, twice)},
      {"offset into a string", Rec({{H("a"), 3}}, inside)},
      {"offset past the end", Rec({{H("qdate"), 500}}, plain)},
      {"offset past 32 bits", Rec({{H("qdate"), uint64_t{1} << 33}}, plain)},
      {"hash past 32 bits", Rec({{Uv(uint64_t{NameHash32("qdate")} | (uint64_t{1} << 40)), At(plain, 0)}}, plain)},
      {"pair on another name", Rec({{H("qdate"), At(plain, 1)}}, plain)},
      {"two pairs of one hash", Rec({{H("qdate"), At(plain, 1)}, {H("qdate"), At(plain, 0)}}, plain)},
      {"more pairs than held", Rec(manyHot, many)},
      {"malformed after the hot entry", Rec({{H("qdate"), At(plain, 0)}}, {plain[0], Entry("x", "\x1F")})},
      {"malformed before", Rec({}, {Entry("x", "\x1F"), plain[0]})},
      {"count past the entries", Rec({}, plain, 9)},
      {"count short of the entries", Rec({}, twice, 2)},
      {"bytes after the entries", Rec({}, plain, -1, "\x04\x02")},
      {"name past the end", Rec({}, {"\x09" "QDate"})},
      {"hot table cut", Rec({}, {}, -1, {}).substr(0, 3) + "\x05" + H("qdate")},
      {"interned keys", Rec({}, {"\x01\x04\x02"}, -1, {}, 0)},
      {"standalone", "\xCA\x01\x03\x01\x01z" + Rec({}, plain).substr(3)},
      {"bad version", "\xCA\x02\x02" + Rec({}, plain).substr(3)},
      {"empty", ""},
  };
  const char* names[] = {"QDate", "qdate", "JobStatus", "jobSTATUS", "Owner", "a", "s", "h7", "H19", "x", "nope", ""};
  // Each key is lowered and hashed once and then used on every record, since nothing in a Key
  // depends on a record.
  std::vector<NameLookup::Key> keys;
  for (const char* n : names) keys.push_back(NameLookup::Key::Of(n));
  const size_t n = keys.size();
  NameLookup look;
  // The second round lets the first record follow the last, so pairs, offsets or a bad state left
  // over from any earlier record would change an answer.
  for (int round = 0; round < 2; ++round) {  // every record after every other
    for (const Case& c : cases) {
      for (size_t i = 0; i < n; ++i) {
        const auto want = Ad(c.rec).LookupByName(names[i]);
        // Resetting before each name makes every Find open the record anew; FindAll below covers
        // many names on one opening.
        look.Reset(c.rec);
        std::string_view node;
        const NameLookup::Status st = look.Find(keys[i], &node);
        ASSERT_EQ(st == NameLookup::Status::kFound, want.has_value()) << c.what << ": " << names[i];
        if (want) {
          EXPECT_EQ(Hex(node), Hex(*want)) << c.what << ": " << names[i];
        }
        ExpectSameAsLookupByName(c.rec, names[i]);
      }
      std::vector<NameLookup::Status> st(n);
      std::vector<std::string_view> nodes(n);
      look.Reset(c.rec);
      look.FindAll(keys.data(), n, st.data(), nodes.data());
      for (size_t i = 0; i < n; ++i) {
        const auto want = Ad(c.rec).LookupByName(names[i]);
        ASSERT_EQ(st[i] == NameLookup::Status::kFound, want.has_value()) << c.what << ": all, " << names[i];
        // A node is compared only where the name was found, as nodes holds nothing to rely on for
        // the other statuses.
        if (want) {
          EXPECT_EQ(Hex(nodes[i]), Hex(*want)) << c.what << ": all, " << names[i];
        }
      }
    }
  }
}

// The in-place lookups against the record's decoded form, over random records:
// names repeated in other letter cases (the last entry counts), hot and not hot,
// the same records with interned names, and bytes changed at random (which must
// only ever answer as the plain lookup does, never read outside the record).
TEST(WireNameLookup, DifferentialAgainstTheDecodedRecord) {
  const char* names[] = {"a", "A", "b", "BEE", "c", "sx", "SY", "x", "y", "absent"};
  std::vector<NameLookup::Key> keys;
  for (const char* n : names) keys.push_back(NameLookup::Key::Of(n));
  const size_t nk = keys.size();
  // The decoded value of the last attribute of the name, as text; none when absent.
  auto decodedValue = [](const ast::Rovel& r, std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> out;
    for (const auto& a : r.Attributes) {
      if (FoldEqualBytes(a->Name, name)) out = a->Value->String();
    }
    return out;
  };
  // Turns a node into the same text form as the decoded tree. A node that does not decode gives
  // its hex instead, so a mismatch shows the bytes at fault.
  auto nodeText = [](std::string_view node) {
    auto e = DecodeNodeInline(node);
    return e ? (*e)->String() : "undecodable " + Hex(node);
  };
  // A fixed seed makes every run draw the same hot sets and byte changes, so a failure can be
  // repeated from the seed shown in the trace.
  std::mt19937 rng(7);
  NameLookup look;  // reused across records, as a scan does
  for (uint32_t seed = 0; seed < 600; ++seed) {
    SCOPED_TRACE(seed);
    testing::RecordGen gen(seed);
    const auto tree = MustRecord(gen.Record(2));
    HotNameSet hot;
    for (const char* n : {"a", "b", "bee", "c", "sx", "sy", "x", "y"}) {
      // Each name is hot about one time in three, so a record usually has some names answered by
      // the hot table and others by the scan. Every fourth seed passes no hot set at all.
      if (rng() % 3 == 0) hot.insert(n);
    }
    std::string enc;
    ASSERT_TRUE(EncodeInlineWithHot(enc, tree.get(), seed % 4 == 0 ? nullptr : &hot));
    const auto decoded = DecodeInline(enc);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();

    std::vector<NameLookup::Status> st(nk);
    std::vector<std::string_view> nodes(nk);
    look.Reset(enc);
    look.FindAll(keys.data(), nk, st.data(), nodes.data());
    for (size_t i = 0; i < nk; ++i) {
      SCOPED_TRACE(names[i]);
      const auto want = decodedValue(**decoded, names[i]);
      std::string_view node;
      look.Reset(enc);
      const NameLookup::Status one = look.Find(keys[i], &node);
      ASSERT_EQ(one == NameLookup::Status::kFound, want.has_value());
      // The one-pass and the single lookup must agree on the status itself, absent included, which
      // is more than a comparison of found or not.
      ASSERT_EQ(st[i], one);
      if (want) {
        EXPECT_EQ(nodeText(node), *want);
        EXPECT_EQ(nodes[i], node);
        EXPECT_EQ(Hex(Ad(enc).LookupByName(names[i]).value()), Hex(node));
        std::optional<ScalarView> v;
        look.Reset(enc);
        ASSERT_EQ(look.FindScalar(keys[i], &v), NameLookup::Status::kFound);
        const auto lit = ScalarValue(node);
        ASSERT_EQ(v.has_value(), lit.has_value());
        if (lit) {
          EXPECT_EQ(v->Kind, lit->Kind);
          EXPECT_EQ(v->Int, lit->Int);
          EXPECT_EQ(v->Str, lit->Str);
        }
      }
    }

    // Interned names: the name lookup refuses the record, the id lookup agrees
    // with the decoded form.
    InternTable table;
    HotIDSet ids;
    for (const auto& h : hot) ids.insert(table.Intern(h));
    std::string interned;
    ASSERT_TRUE(EncodeWithHot(interned, tree.get(), table, &ids));
    const auto idDecoded = Decode(interned, &table);
    ASSERT_TRUE(idDecoded.has_value()) << idDecoded.error().message();
    for (size_t i = 0; i < nk; ++i) {
      SCOPED_TRACE(names[i]);
      std::string_view node;
      look.Reset(interned);
      // Even a name the record holds gives unreadable, not absent: the keys are ids, and
      // NameLookup has no table to resolve them.
      EXPECT_EQ(look.Find(keys[i], &node), NameLookup::Status::kUnreadable);
      const auto want = decodedValue(**idDecoded, names[i]);
      // For a name the record does not use, Intern still gives an id, one that no entry carries,
      // so the lookup must find nothing.
      const auto got = Ad(interned).Lookup(table.Intern(names[i]));
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want) {
        auto e = DecodeNode(*got, &table);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ((*e)->String(), *want);
      }
    }

    // Changed bytes: every answer is the plain lookup's, whatever they hold.
    for (int m = 0; m < 4; ++m) {
      std::string bad = enc;
      // One to three bytes are overwritten at random places; two changes may hit the same byte, or
      // write the value already there, so some records stay intact. One in four is then also cut
      // to a random length, which may be zero or the whole.
      const int changes = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < changes && !bad.empty(); ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
      if (rng() % 4 == 0) bad.resize(rng() % (bad.size() + 1));
      look.Reset(bad);
      look.FindAll(keys.data(), nk, st.data(), nodes.data());
      for (size_t i = 0; i < nk; ++i) {
        // The decoded form is no measure here, since changed bytes may not decode. What is asked
        // is that both in-place readers draw the same conclusion from the same bytes.
        const auto want = Ad(bad).LookupByName(names[i]);
        EXPECT_EQ(st[i] == NameLookup::Status::kFound, want.has_value()) << names[i] << " " << Hex(bad);
        if (want && st[i] == NameLookup::Status::kFound) {
          EXPECT_EQ(nodes[i], *want) << names[i];
        }
        ExpectSameAsLookupByName(bad, names[i]);
      }
    }
  }
}

}  // namespace
}  // namespace rovel::wire
