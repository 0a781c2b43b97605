/*
 * Checks that whole records written as old-syntax lines lead back to what was stored. Collect
 * copies the rows of a sequence, ReadBack parses a row into a record again, and ExpectSame
 * compares that record with the stored tree by evaluated values, so the text itself may differ.
 * The other tests compare lines directly to pin down the type fields, what a redacted reader gets,
 * which records are left out, and how a walk stops and starts again.
 */
#include "rovel/collections/query/raw_stream.h"

#include <gtest/gtest.h>

#include "rovel/collections/testing/test_stores.h"

#include <map>
#include <string>
#include <vector>

#include "rovel/collections/query/scan.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using testing::MemStore;
using testing::ParseAd;

struct Copy {
  std::vector<std::string> exprs;
  std::string myType, targetType;
};

std::vector<Copy> Collect(const RawSeq& seq) {
  std::vector<Copy> out;
  seq([&](const RawAd& ad) {
    Copy c;
    for (std::string_view e : ad.Exprs) c.exprs.emplace_back(e);
    c.myType = std::string(ad.MyType);
    c.targetType = std::string(ad.TargetType);
    out.push_back(std::move(c));
    return true;
  });
  return out;
}

// The record a row reads back to: each entry split at its first " = ", the
// expression through the old-syntax parser, the type fields as strings.
std::shared_ptr<Rovel> ReadBack(const Copy& row) {
  auto r = Rovel::New();
  for (const std::string& e : row.exprs) {
    // The first separator is the right one, since a string value may itself contain " = ".
    const auto at = e.find(" = ");
    EXPECT_NE(at, std::string::npos) << e;
    auto expr = parser::ParseExprOld(std::string_view(e).substr(at + 3));
    // The message is streamed only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(expr) << e << ": " << expr.error().message();
    if (expr) r->Insert(e.substr(0, at), *expr);
  }
  // An empty field also stands for a type attribute that is absent or was written as a line, so
  // nothing is inserted for it.
  if (!row.myType.empty()) r->InsertAttrString("MyType", row.myType);
  if (!row.targetType.empty()) r->InsertAttrString("TargetType", row.targetType);
  return r;
}

// Every attribute of want evaluates in got to the same value.
void ExpectSame(const ast::RovelPtr& want, const Rovel& got) {
  auto w = Rovel::FromAST(want);
  std::size_t n = 0;
  for (const auto& a : want->Attributes) {
    n++;
    EXPECT_EQ(got.EvaluateAttr(a->Name).String(), w->EvaluateAttr(a->Name).String()) << a->Name;
    // Presence is checked apart from the value, so that losing an attribute stored as undefined
    // cannot pass for reading it back.
    EXPECT_TRUE(got.Lookup(a->Name).has_value()) << a->Name;
  }
  EXPECT_EQ(got.AST()->Attributes.size(), n);
}

TEST(RawStreamTest, RowsReadBackToTheStoredRecord) {
  const char* texts[] = {
      "[ MyType = \"Job\"; TargetType = \"Machine\"; A = 3; R = 2.5; B = true; U = undefined ]",
      "[ Q = \"say \\\"hi\\\"\"; S = \"back\\\\slash\"; T = \"two\\nlines\"; "
      "E = \"ends\\\\\"; F = \"\\\\\"; G = \"\\\"\" ]",
      "[ X = A + 1; L = { 1, \"two\", 3.0 }; N = [ na = 1; nb = \"c\" ]; C = A > 2 ? \"y\" : \"n\" ]",
      "[ Name = \"tab\\there\\r\"; Empty = \"\"; Neg = -7; Big = 9223372036854775807 ]",
  };
  for (bool inlineNames : {false, true}) {
    SCOPED_TRACE(inlineNames ? "inline" : "interned");
    auto c = MemStore(inlineNames, false);
    std::map<std::string, ast::RovelPtr> want;
    int i = 0;
    for (const char* t : texts) {
      const std::string k = "k" + std::to_string(i++);
      want[k] = ParseAd(t);
      ASSERT_TRUE(c->Put(k, want[k]));
    }
    auto rows = Collect(ScanRaw(*c));
    ASSERT_EQ(rows.size(), want.size());
    std::size_t matched = 0;
    for (const Copy& row : rows) {
      auto got = ReadBack(row);
      // Find the stored record this row came from by its attribute names.
      for (const auto& [k, w] : want) {
        // The first two texts hold six attributes and the last two four, so the count alone leaves
        // pairs; the first name (MyType, Q, X or Name) settles which record it is.
        if (w->Attributes.size() != got->AST()->Attributes.size()) continue;
        if (!got->Lookup(w->Attributes[0]->Name)) continue;
        ExpectSame(w, *got);
        matched++;
      }
    }
    EXPECT_EQ(matched, want.size());
    // The type attributes are taken apart; the other lines keep stored order.
    for (const Copy& row : rows) {
      if (row.myType.empty()) continue;
      EXPECT_EQ(row.myType, "Job");
      EXPECT_EQ(row.targetType, "Machine");
      EXPECT_EQ(row.exprs, (std::vector<std::string>{"A = 3", "R = 2.5", "B = true",
                                                     "U = undefined"}));
    }
  }
}

TEST(RawStreamTest, TypeAttributes) {
  auto c = MemStore(true, false);
  // Neither attribute is taken apart: 4 is not a string literal, and appendWireAd compares names
  // byte for byte, so "targettype" is not "TargetType". Both stay ordinary lines and the type
  // fields stay empty.
  ASSERT_TRUE(c->Put("a", ParseAd("[ MyType = 4; targettype = \"Machine\" ]")));
  auto rows = Collect(ScanRaw(*c));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].exprs, (std::vector<std::string>{"MyType = 4", "targettype = \"Machine\""}));
  EXPECT_EQ(rows[0].myType, "");
  EXPECT_EQ(rows[0].targetType, "");
}

TEST(RawStreamTest, EmptyStoreAndEmptyRecord) {
  auto c = MemStore(true, false);
  EXPECT_TRUE(Collect(ScanRaw(*c)).empty());
  ASSERT_TRUE(c->Put("a", ParseAd("[ ]")));
  // A record without attributes still reaches the visitor: offs holds just its leading 0, so
  // render builds no entries and passes an empty span.
  auto rows = Collect(ScanRaw(*c));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].exprs.empty());
  EXPECT_EQ(rows[0].myType, "");
}

TEST(RawStreamTest, KeylessRowsWithholdSealedAndPrivate) {
  auto c = MemStore(true, true);
  ASSERT_TRUE(c->Put("a", ParseAd("[ Owner = \"alice\"; ClaimId = \"secret\"; Cpus = 4 ]")));
  auto full = Collect(ScanRaw(*c));
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].exprs, (std::vector<std::string>{"Owner = \"alice\"", "ClaimId = \"secret\"",
                                                     "Cpus = 4"}));
  for (const RawSeq& seq : {ScanRawRedacted(*c), QueryRawRedacted(*c, *vm::Parse("Cpus == 4"))}) {
    auto rows = Collect(seq);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].exprs, (std::vector<std::string>{"Owner = undefined", "Cpus = 4"}));
  }
  // The keyless reader cannot match on the sealed value.
  EXPECT_TRUE(Collect(QueryRawRedacted(*c, *vm::Parse("Owner == \"alice\""))).empty());
  EXPECT_EQ(Collect(QueryRaw(*c, *vm::Parse("Owner == \"alice\""))).size(), 1u);
  // A value still sealed under a name no longer configured: written as the
  // undefined literal without the key, opened with it.
  ASSERT_TRUE(c->SetEncryptedAttrs({}));
  // With the set empty, hiding by name no longer covers Owner; appendOldEntry's withhold flag is
  // what turns the still sealed value into undefined. ClaimId stays out because IsPrivateAttribute
  // does not depend on the set.
  auto keyless = Collect(ScanRawRedacted(*c));
  ASSERT_EQ(keyless.size(), 1u);
  EXPECT_EQ(keyless[0].exprs, (std::vector<std::string>{"Owner = undefined", "Cpus = 4"}));
  EXPECT_EQ(Collect(ScanRaw(*c))[0].exprs[0], "Owner = \"alice\"");
}

TEST(RawStreamTest, UnwritableRecordsAreLeftOut) {
  auto c = MemStore(true, false);
  // A string ending in a backslash inside a list would read its closing quote
  // as an escaped one.
  ASSERT_TRUE(c->Put("bad", ParseAd("[ L = { \"a\\\\\", \"b\" } ]")));
  ASSERT_TRUE(c->Put("good", ParseAd("[ L = { \"a\", \"b\\\\c\" } ]")));
  auto rows = Collect(ScanRaw(*c));
  // The first list would be written { "a\", "b" }; readsBack finds the string ending in a
  // backslash and the record is refused. render then counts it as unreadable and returns true, so
  // the walk goes on to the good record, whose backslash sits inside its string.
  ASSERT_EQ(rows.size(), 1u);
  ExpectSame(ParseAd("[ L = { \"a\", \"b\\\\c\" } ]"), *ReadBack(rows[0]));
}

TEST(RawStreamTest, StopsAndWalksAfresh) {
  auto c = MemStore(true, false, 2);
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd("[ A = " + std::to_string(i) + " ]")));
  }
  ScanStats stats;
  // The sequence keeps this pointer and adds its counters as the walk ends, so stats has to live
  // as long as seq is used.
  RawSeq seq = ScanRawStats(*c, false, &stats);
  int calls = 0;
  seq([&](const RawAd&) {
    calls++;
    return false;
  });
  EXPECT_EQ(calls, 1);
  // The walk ended at its first record: nothing further, shard 1 included, was read.
  EXPECT_EQ(stats.RecordsVisited, 1);
  // One sequence is walked twice. Values 10 to 19 give ten rows at first; the second walk takes
  // new snapshots, so it also finds k99 and gives eleven.
  auto q = QueryRaw(*c, *vm::Parse("A >= 10"));
  EXPECT_EQ(Collect(q).size(), 10u);
  ASSERT_TRUE(c->Put("k99", ParseAd("[ A = 99 ]")));
  EXPECT_EQ(Collect(q).size(), 11u);
}

}  // namespace
}  // namespace rovel::collections
