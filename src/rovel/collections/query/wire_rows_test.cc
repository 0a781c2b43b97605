/*
 * Checks the rows that raw wire scans and queries yield: which attributes a row holds, in what
 * order, and which records yield no row. Most tests put records into a small in-memory store,
 * collect the rows of the returned sequence, decode them and compare their text with an expected
 * record that went through the same parser and printer. Attribute order is therefore part of what
 * is checked. Many cases run against stores with inline and with interned names, because a reader
 * must get equivalent rows from both.
 */
#include "rovel/collections/query/wire_rows.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {
namespace {

using testing::MemStore;
using testing::ParseAd;

// Each row is copied because a row view can point into a batch buffer that the scan recycles
// afterwards. Returning true asks for the next row.
std::vector<std::string> Rows(const WireRowSeq& seq) {
  std::vector<std::string> out;
  seq([&](std::string_view row) {
    out.emplace_back(row);
    return true;
  });
  return out;
}

// A row read back as a record, in its text form.
std::string RowText(std::string_view row) {
  // EXPECT is used because ASSERT macros need a void function. A row that fails to decode comes
  // back as a marker text, so the caller's comparison fails too.
  auto ad = wire::DecodeInline(row);
  EXPECT_TRUE(ad) << ad.error().message();
  return ad ? (*ad)->String() : "<undecodable>";
}

std::string Text(const char* record) { return ParseAd(record)->String(); }

// One attribute as the golden row spells it: name length, name, the byte 06, value length, value.
// "Owner" and "ann" give 05 Owner 06 03 ann. Each length takes a single byte, which is enough for
// the short strings used here.
std::string Str(std::string_view name, std::string_view value) {
  std::string s;
  s.push_back(static_cast<char>(name.size()));
  s.append(name);
  s.push_back('\x06');
  s.push_back(static_cast<char>(value.size()));
  s.append(value);
  return s;
}

TEST(WireRowsTest, GoldenBytes) {
  // The explicit length keeps the trailing zero byte, at which construction from a plain C string
  // would stop.
  const std::string head("\xCA\x01\x02\x00", 4);
  const std::string three("\x83\x80\x80\x80\x00", 5);
  // MyType and TargetType are expected although only Owner is requested, while Cmd is left out.
  // The names are spelled out in the row even when the store interns them.
  const std::string want = head + three + Str("MyType", "Job") + Str("TargetType", "Machine") +
                           Str("Owner", "ann");
  for (bool inlineNames : {true, false}) {
    SCOPED_TRACE(inlineNames ? "inline" : "interned");
    auto c = MemStore(inlineNames, false);
    ASSERT_TRUE(c->Put("k", ParseAd("[ MyType = \"Job\"; TargetType = \"Machine\"; Owner = \"ann\"; "
                                     "Cmd = \"/bin/x\" ]")));
    EXPECT_EQ(Rows(ScanRawWire(*c, {"Owner"}, false)), std::vector<std::string>{want});
    EXPECT_EQ(Rows(ScanRawWireRefs(*c, {"Owner"}, false)), std::vector<std::string>{want});
    // A null query matches every record, so the query path must produce the same bytes as the
    // scans.
    EXPECT_EQ(Rows(QueryRawWire(*c, nullptr, {"Owner"}, false)), std::vector<std::string>{want});
  }
}

TEST(WireRowsTest, HotAttributesComeFirst) {
  Options o;
  o.Shards = 1;
  o.HotAttrs = {"Owner"};
  auto made = Collection::New(std::move(o));
  ASSERT_TRUE(made);
  auto& c = **made;
  // Inline names and the hot name are set before Put, so that the record is written with both in
  // force.
  c.setInlineForOpen(true);
  c.installHotNames({"Owner"});
  ASSERT_TRUE(c.Put("k", ParseAd("[ MyType = \"Job\"; Cmd = \"x\"; Owner = \"ann\" ]")));
  const auto rows = Rows(ScanRawWire(c, {"Cmd", "Owner"}, false));
  ASSERT_EQ(rows.size(), 1u);
  // The order follows neither the request (Cmd, Owner) nor the input record (MyType, Cmd, Owner):
  // hot Owner moves to the front and the others keep their order.
  EXPECT_EQ(RowText(rows[0]), Text("[ Owner = \"ann\"; MyType = \"Job\"; Cmd = \"x\" ]"));
  // Every attribute wanted: the stored order.
  const auto all = Rows(ScanRawWire(c, {}, false));
  ASSERT_EQ(all.size(), 1u);
  auto stored = c.Get("k");
  ASSERT_TRUE(stored);
  EXPECT_EQ(RowText(all[0]), (*stored)->String());
}

TEST(WireRowsTest, Selection) {
  struct Case {
    const char* name;
    const char* record;
    // An empty list asks for every attribute.
    NameList names;
    bool chase;
    const char* want;
    // When left null, want applies to both kinds of store.
    const char* wantInline = nullptr;  // when the inline form differs
  };
  const char* job = "[ MyType = \"Job\"; TargetType = \"Machine\"; Owner = \"ann\"; Cmd = \"x\" ]";
  // In the references case the first walk passes Base before anything needs it, takes MyType and
  // Rank, then Memory, which Rank refers to. Memory needs Base, so a second walk appends it last;
  // X is never referenced and stays out. In the cycle case B leads back to A, which is already
  // taken, so the chase ends.
  const std::vector<Case> cases = {
      {"one name", job, {"Owner"}, false,
       "[ MyType = \"Job\"; TargetType = \"Machine\"; Owner = \"ann\" ]"},
      {"case folded once", job, {"owner", "OWNER"}, false,
       "[ MyType = \"Job\"; TargetType = \"Machine\"; Owner = \"ann\" ]"},
      {"missing name leaves no placeholder", job, {"Nope"}, false,
       "[ MyType = \"Job\"; TargetType = \"Machine\" ]"},
      {"MyType asked for is kept once", job, {"MyType"}, false,
       "[ MyType = \"Job\"; TargetType = \"Machine\" ]"},
      {"all", job, {}, false, job},
      {"all with chasing", job, {}, true, job},
      // Rank is always hot: a store with inline names lists it first.
      {"references", "[ Base = 1; MyType = \"J\"; Rank = Memory * 2; Memory = Base + 1; X = 5 ]",
       {"Rank"}, true, "[ MyType = \"J\"; Rank = Memory * 2; Memory = Base + 1; Base = 1 ]",
       "[ Rank = Memory * 2; MyType = \"J\"; Memory = Base + 1; Base = 1 ]"},
      {"references not chased", "[ Rank = Memory * 2; Memory = 4 ]", {"Rank"}, false,
       "[ Rank = Memory * 2 ]"},
      {"missing reference", "[ Rank = Memory * 2; X = 1 ]", {"Rank"}, true, "[ Rank = Memory * 2 ]"},
      {"cycle", "[ A = B; B = A; C = 1 ]", {"A"}, true, "[ A = B; B = A ]"},
      {"referenced type attribute", "[ A = MyType; MyType = \"J\"; X = 1 ]", {"A"}, true,
       "[ A = MyType; MyType = \"J\" ]"},
  };
  for (bool inlineNames : {true, false}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (inlineNames ? " inline" : " interned"));
      // A new store for each case leaves just one record under the key, hence the single row
      // expected below.
      auto c = MemStore(inlineNames, false);
      ASSERT_TRUE(c->Put("k", ParseAd(tc.record)));
      const auto rows = tc.chase ? Rows(ScanRawWireRefs(*c, tc.names, false))
                                 : Rows(ScanRawWire(*c, tc.names, false));
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(RowText(rows[0]), Text(inlineNames && tc.wantInline ? tc.wantInline : tc.want));
      const auto queried = tc.chase ? Rows(QueryRawWireRefs(*c, nullptr, tc.names, false))
                                    : Rows(QueryRawWire(*c, nullptr, tc.names, false));
      // Scan and query rows are compared byte for byte, not through their decoded text.
      EXPECT_EQ(queried, rows);
    }
  }
}

TEST(WireRowsTest, RedactionAndSealedValues) {
  struct Case {
    const char* name;
    // With a data key Owner is stored sealed, and a redacted read drops it. Without one Owner
    // stays visible, but ClaimId is still withheld.
    bool dataKey;
    NameList names;
    bool chase, redact;
    const char* want;
  };
  const char* rec = "[ MyType = \"Job\"; Owner = \"ann\"; ClaimId = \"c1\"; Cmd = Owner; N = 1 ]";
  // Redaction removes attributes, not mentions of them: Cmd = Owner stays in a redacted row even
  // where Owner itself is gone.
  const std::vector<Case> cases = {
      {"full read opens sealed values", true, {"Owner", "ClaimId"}, false, false,
       "[ MyType = \"Job\"; Owner = \"ann\"; ClaimId = \"c1\" ]"},
      {"redacted: sealed and private left out", true, {"Owner", "ClaimId", "N"}, false, true,
       "[ MyType = \"Job\"; N = 1 ]"},
      {"redacted all", true, {}, false, true, "[ MyType = \"Job\"; Cmd = Owner; N = 1 ]"},
      {"redacted without a data key", false, {}, false, true,
       "[ MyType = \"Job\"; Owner = \"ann\"; Cmd = Owner; N = 1 ]"},
      {"redacted reference to a sealed attribute", true, {"Cmd"}, true, true,
       "[ MyType = \"Job\"; Cmd = Owner ]"},
      {"full reference to a sealed attribute", true, {"Cmd"}, true, false,
       "[ MyType = \"Job\"; Cmd = Owner; Owner = \"ann\" ]"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = MemStore(true, tc.dataKey);
    ASSERT_TRUE(c->Put("k", ParseAd(rec)));
    const auto rows = tc.chase ? Rows(ScanRawWireRefs(*c, tc.names, tc.redact))
                               : Rows(ScanRawWire(*c, tc.names, tc.redact));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(RowText(rows[0]), Text(tc.want));
  }
}

TEST(WireRowsTest, ReferencesInsideSealedValuesAreNotFollowed) {
  auto c = MemStore(true, true);
  // The first walk takes X and the second takes Owner, which is sealed here. Its opened value
  // names Base, yet Base stays out of the row.
  ASSERT_TRUE(c->Put("k", ParseAd("[ Base = 3; Owner = Base + 1; X = Owner; Y = 2 ]")));
  const auto rows = Rows(ScanRawWireRefs(*c, {"X"}, false));
  ASSERT_EQ(rows.size(), 1u);
  // Rows hold what each walk over the record added, in that order.
  EXPECT_EQ(RowText(rows[0]), Text("[ X = Owner; Owner = Base + 1 ]"));
}

TEST(WireRowsTest, QueriesStatsAndStopping) {
  for (bool inlineNames : {true, false}) {
    auto c = MemStore(inlineNames, false, 4);
    for (int i = 0; i < 40; i++) {
      ASSERT_TRUE(c->Put("k" + std::to_string(i),
                         ParseAd("[ N = " + std::to_string(i) + "; Cpus = " + std::to_string(i % 4) +
                                 "; Name = \"n" + std::to_string(i) + "\" ]")));
    }
    auto q = vm::Parse("Cpus == 2");
    ASSERT_TRUE(q);
    ScanStats stats;
    const auto rows = Rows(QueryRawWireStats(*c, *q, {"N"}, false, &stats));
    // Cpus is i % 4, so 2, 6, 10 and so on up to 38 match: ten of the forty records. Cpus decides
    // the match without having to be among the requested names.
    EXPECT_EQ(rows.size(), 10u);
    EXPECT_EQ(stats.RowsMatched, 10);
    std::map<std::string, int> seen;
    for (const std::string& r : rows) seen[RowText(r)]++;
    // Looking the row up by its text makes the check independent of the order in which rows
    // arrive. Record 6 matches since 6 % 4 is 2.
    EXPECT_EQ(seen.count(Text("[ N = 6 ]")), 1u);
    int calls = 0;
    // The visitor returns true twice and false on its third call. Exactly three calls means that
    // no row is delivered after a refusal.
    ScanRawWire(*c, {}, false)([&](std::string_view) { return ++calls < 3; });
    EXPECT_EQ(calls, 3);
  }
}

TEST(WireRowsTest, ParentsAreMergedIn) {
  Options o;
  o.Shards = 1;
  testing::DotParents(o);
  auto made = Collection::New(std::move(o));
  ASSERT_TRUE(made);
  auto& c = **made;
  ASSERT_TRUE(c.Put("p", ParseAd("[ Cluster = \"c9\"; Owner = \"ann\" ]")));
  ASSERT_TRUE(c.Put("p.1", ParseAd("[ Proc = 1 ]")));
  const auto rows = Rows(ScanRawWire(c, {"Owner", "Proc"}, false));
  // The parent p yields no row of its own; it only lends Owner to p.1, whose own attribute comes
  // first.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(RowText(rows[0]), Text("[ Proc = 1; Owner = \"ann\" ]"));
}

// A segment dictionary over the store's intern table.
class internDict final : public SegDictHandle {
 public:
  // The known list limits idOf only; resolve still answers for any id in the table. The table is
  // held by reference and must outlive the dictionary.
  explicit internDict(const wire::InternTable& t, NameList known) : t_(t), known_(std::move(known)) {}
  std::pair<std::string_view, bool> resolve(std::uint32_t id) const override { return t_.Name(id); }
  std::optional<std::uint32_t> idOf(std::string_view name) const override {
    for (const std::string& k : known_) {
      // A name needs both a case-insensitive match in the known list and an id in the table;
      // otherwise the result is empty, as for a name that a segment never saw.
      if (wire::FoldEqualBytes(k, name)) {
        auto [id, ok] = t_.LookupID(name);
        if (ok) return id;
      }
    }
    return std::nullopt;
  }

 private:
  const wire::InternTable& t_;
  NameList known_;
};

TEST(WireRowsTest, NarrowingDictionaryCodedRecords) {
  struct Case {
    const char* name;
    NameList names;
    bool chase;
    NameList known;  // what the dictionary knows
    const char* want;
  };
  const char* rec = "[ MyType = \"J\"; TargetType = \"M\"; A = B + 1; B = C; C = 2; D = 4; E = MyType ]";
  // Where the dictionary lacks D and TargetType, both drop out of the result. With an empty name
  // list nothing is narrowed, so a dictionary that knows only A still gives back the whole record.
  const std::vector<Case> cases = {
      {"plain", {"A", "D"}, false, {"MyType", "TargetType", "A", "B", "C", "D", "E"},
       "[ MyType = \"J\"; TargetType = \"M\"; A = B + 1; D = 4 ]"},
      {"a name the dictionary lacks", {"A", "D"}, false, {"MyType", "A"}, "[ MyType = \"J\"; A = B + 1 ]"},
      {"references kept", {"A"}, true, {"MyType", "TargetType", "A", "B", "C", "D", "E"},
       "[ MyType = \"J\"; TargetType = \"M\"; A = B + 1; B = C; C = 2 ]"},
      {"all wanted", {}, false, {"A"}, rec},
  };
  // Names are interned here, so the body carries ids from the same table that the dictionary and
  // the decoder use.
  auto c = MemStore(false, false);
  ASSERT_TRUE(c->Put("k", ParseAd(rec)));
  std::string body;
  ASSERT_TRUE(c->getBody("k", body));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    internDict dict(c->internTable(), tc.known);
    const wireSubsetSelector sel = newWireSubsetSelectorRefs(*c, tc.names, false, tc.chase);
    // A new narrower for each case, because it remembers the wanted set between calls and each
    // case brings another dictionary and selector.
    wireNarrower nw;
    const std::string_view out = narrowProjected(nw, sel, &dict, body);
    auto ad = wire::Decode(out, &c->internTable());
    ASSERT_TRUE(ad) << ad.error().message();
    EXPECT_EQ((*ad)->String(), Text(tc.want));
    // The wanted set is kept for the same dictionary.
    EXPECT_EQ(narrowProjected(nw, sel, &dict, body), out);
    // Without a dictionary the record passes through unchanged, even when the selector wants less.
    EXPECT_EQ(narrowProjected(nw, sel, nullptr, body), body);
  }
}

TEST(WireRowsTest, DeepReferenceChainsAreRefused) {
  // A chain A0 = A1, A1 = A2, ... stored backwards costs one walk per link.
  auto c = MemStore(true, false);
  std::string text = "[ ";
  constexpr int kLinks = 200;
  // Each attribute refers to one stored before it, so a walk that has just learned a name has
  // already passed it. The next link always needs another walk.
  for (int i = kLinks; i > 0; i--) text += "A" + std::to_string(i) + " = A" + std::to_string(i + 1) + "; ";
  text += "A0 = A1 ]";
  ASSERT_TRUE(c->Put("k", ParseAd(text)));
  // A chain that is too long costs the whole row; no partly resolved row is delivered.
  EXPECT_TRUE(Rows(ScanRawWireRefs(*c, {"A0"}, false)).empty());
  // Putting under the same key replaces the long chain. This one is also stored backwards but has
  // only two links, showing that length, not order, caused the refusal.
  ASSERT_TRUE(c->Put("k", ParseAd("[ A2 = 1; A1 = A2; A0 = A1 ]")));
  EXPECT_EQ(Rows(ScanRawWireRefs(*c, {"A0"}, false)).size(), 1u);
}

}  // namespace
}  // namespace rovel::collections
