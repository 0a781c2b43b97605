/*
 * Tests wire-form join rows in two ways: by exact bytes for the framing, and by decoding them and
 * comparing the text with the decoded join. The first fixture holds small tables whose owners
 * match only in part, so that inner, left, semi and anti joins give different rows. The second
 * keeps the same data in two catalogues, one with private and sealed attributes and one with them
 * left out, and expects a redacted join over the first to equal an ordinary join over the second.
 * Helpers build expected bytes with the real encoder, so value encodings are not pinned here, only
 * how they are put together.
 */
#include "rovel/db/join/join_wire.h"

#include <gtest/gtest.h>

#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/db/join/join_test_util.h"

namespace rovel::db {
namespace {

// Iterates as unsigned char so that bytes from 0x80 up print as two digits and not as negative
// numbers.
std::string hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The encoded node of a value text, as a record holding it stores it.
std::string node(std::string_view value) {
  // Wraps the value in a one-attribute record, encodes that, and cuts out the node. The result is
  // copied because the node is a view into the local buffer.
  std::string buf;
  auto tree = parseRec(fmt::format("[ x = {} ]", value));
  EXPECT_TRUE(wire::EncodeInline(buf, tree.get()));
  auto n = wire::Ad(buf).LookupByName("x");
  EXPECT_TRUE(n);
  return n ? std::string(*n) : std::string();
}

// The inline key form: length, then the name's bytes. It serves for attribute names and aliases
// alike, as both are written the same way.
std::string key(std::string_view name) {
  std::string out;
  appendUvarint(out, name.size());
  out += name;
  return out;
}

// Bytes that do not decode give "?" after a recorded failure, so the caller's comparison fails too
// and the test goes on without using a missing tree.
std::string decodedText(std::string_view bytes) {
  auto tree = wire::Decode(bytes, nullptr);
  EXPECT_TRUE(tree) << hex(bytes);
  if (!tree) return "?";
  return joinRowText(*Rovel::FromAST(*tree));
}

// Of a's three owners, alice and bob have a match in b and carol has none, so an inner join gives
// two rows and a left join three. n2 lacks Cpus, which tests a projected name that the record does
// not hold.
struct JoinWireTest : JoinCatalog {
  void SetUp() override {
    JoinCatalog::SetUp();
    table("a", {"[ Name = \"n1\"; Cpus = 4; Owner = \"alice\"; Other = 1 ]",
                "[ Name = \"n2\"; Owner = \"bob\" ]",
                "[ Name = \"n3\"; Cpus = 2; Owner = \"carol\" ]"});
    table("b", {"[ Owner = \"alice\"; Group = \"g1\" ]", "[ Owner = \"bob\"; Group = \"g2\" ]"});
  }
  // The left side joins on Owner without projecting it, so a key has to work even when it is not
  // part of the output.
  JoinSpec ab(JoinKind kind = JoinInner) {
    JoinSpec s;
    s.Kind = kind;
    s.Left = side("a", "a", "", std::vector<std::string>{"Name", "Cpus"});
    s.Right = side("b", "b", "", std::vector<std::string>{"Owner"});
    s.Equi = {{"Owner", "Owner"}};
    return s;
  }
  // `err` is set when the join is refused before it runs, and `end` then keeps its default. An
  // ending reached while running is in `end`, so tests look at `err` first.
  struct wireResult {
    std::vector<std::string> rows;  // bytes
    JoinEnd end;
    std::string err;
  };
  wireResult wireRun(const JoinSpec& spec, bool redacted = false, JoinStats* stats = nullptr) {
    wireResult r;
    auto seq = joinWireTuned(*cat, spec, {}, redacted, stats, tuning);
    if (!seq) {
      r.err = seq.error().message();
      return r;
    }
    r.end = (*seq)([&](std::string_view row) {
      // Copies the bytes, since the view is gone once the consumer returns. Returning true asks
      // for the next row.
      r.rows.emplace_back(row);
      return true;
    });
    return r;
  }
};

// Run with lanes off and on, because the two must give the same bytes in the same order.
TEST_F(JoinWireTest, SplicedRowsHaveTheirGoldenBytes) {
  for (bool lanes : {false, true}) {
    tuning.lanes = lanes;
    auto r = wireRun(ab());
    ASSERT_TRUE(r.err.empty()) << r.err;
    ASSERT_TRUE(r.end.Complete());
    ASSERT_EQ(r.rows.size(), 2u);
    // Magic, version, the inline-names flag, no hot attributes, two members. The explicit length
    // is needed: the literal holds a zero byte, at which a plain C string would end.
    const std::string head("\xca\x01\x02\x00\x02", 5);
    // Each member is its alias as key, then the record tag 0x0b, a zero for hot attributes, and
    // the entry count. Side a has two entries here, Name and Cpus, and side b has one.
    EXPECT_EQ(hex(r.rows[0]), hex(head + key("a") + std::string("\x0b\x00\x02", 3) + key("Name") + node("\"n1\"") + key("Cpus") +
                                  node("4") + key("b") + std::string("\x0b\x00\x01", 3) + key("Owner") +
                                  node("\"alice\"")));
    // n2 has no Cpus: its nested record has one entry.
    EXPECT_EQ(hex(r.rows[1]), hex(head + key("a") + std::string("\x0b\x00\x01", 3) + key("Name") + node("\"n2\"") +
                                  key("b") + std::string("\x0b\x00\x01", 3) + key("Owner") + node("\"bob\"")));
  }
  // The first row, byte for byte.
  auto r = wireRun(ab());
  ASSERT_FALSE(r.rows.empty());
  // Spelled out without the key helper, so that a mistake in appendUvarint cannot hide on both
  // sides of the comparison. 01 61 is the alias "a" with its length, 0b 00 02 opens a record of
  // two entries, and 04 4e616d65 is "Name".
  EXPECT_EQ(hex(r.rows[0]), "ca01020002"
                            "01610b0002" "044e616d65" + hex(node("\"n1\"")) + "0443707573" + hex(node("4")) +
                            "01620b0001" "054f776e6572" + hex(node("\"alice\"")));
}

TEST_F(JoinWireTest, EdgeCasesOfTheSplice) {
  // A left join row without a match carries the left side alone.
  auto left = wireRun(ab(JoinLeft));
  ASSERT_EQ(left.rows.size(), 3u);
  // The last header byte is the member count. It is 1 because the unmatched side is left out
  // altogether, not written as an empty record.
  EXPECT_EQ(hex(left.rows[2].substr(0, 5)), "ca01020001");
  EXPECT_EQ(decodedText(left.rows[2]), "a{Name=\"n3\",Cpus=2}");

  // A side holding none of its projected names still appears, empty.
  JoinSpec none = ab();
  // No lookup succeeds, yet the side has a row, so its body is ok with a count of zero. That sets
  // it apart from the absent side above.
  none.Right.Project = std::vector<std::string>{"Missing"};
  auto n = wireRun(none);
  ASSERT_EQ(n.rows.size(), 2u);
  // Searches for the alias key followed by a record node with zero entries.
  EXPECT_NE(n.rows[0].find(key("b") + std::string("\x0b\x00\x00", 3)), std::string::npos) << hex(n.rows[0]);
  EXPECT_EQ(decodedText(n.rows[0]), "a{Name=\"n1\",Cpus=4} b{}");

  // A side without a projection list: every row is the encoded composite record.
  JoinSpec whole = ab();
  // One side without a projection is enough to send the whole row through the fallback, although
  // the left side could be spliced. Comparing with the decoded join shows that both paths carry
  // the same content.
  whole.Right.Project.reset();
  auto w = wireRun(whole);
  auto rows = run(whole);
  ASSERT_EQ(w.rows.size(), rows.rows.size());
  for (size_t i = 0; i < w.rows.size(); ++i) EXPECT_EQ(decodedText(w.rows[i]), rows.rows[i]);

  // A name listed twice is one attribute.
  JoinSpec twice = ab();
  // "NAME" folds to the same attribute as "Name". Were it not skipped, the nested record would
  // count three entries and hold the name twice.
  twice.Left.Project = std::vector<std::string>{"Name", "NAME", "Cpus"};
  auto t = wireRun(twice);
  ASSERT_FALSE(t.rows.empty());
  EXPECT_EQ(decodedText(t.rows[0]), "a{Name=\"n1\",Cpus=4} b{Owner=\"alice\"}");
}

// 200 is above 127, the largest length that fits in one byte, so this is where the alias length
// takes its second byte.
TEST_F(JoinWireTest, LongAliasTakesATwoByteLength) {
  JoinSpec s = ab();
  s.Left.Alias = std::string(200, 'x');
  s.Equi = {{"Owner", "Owner"}};
  auto r = wireRun(s);
  ASSERT_TRUE(r.err.empty()) << r.err;
  ASSERT_FALSE(r.rows.empty());
  // The header takes five bytes, so the length sits at offsets 5 and 6 and the alias starts at 7.
  EXPECT_EQ(hex(r.rows[0].substr(5, 2)), "c801");
  EXPECT_EQ(r.rows[0].substr(7, 200), std::string(200, 'x'));
}

TEST_F(JoinWireTest, RedactedJoinsNeedProjectionsAndDropPrivateNames) {
  // Only alice is in both tables, so one row is expected. ClaimId is the private name; Cpus is
  // projected beside it to show that the rest of the side is kept.
  table("p", {"[ Owner = \"alice\"; ClaimId = \"secret-claim\"; Cpus = 8 ]"});
  JoinSpec s;
  s.Left = side("a", "a", "", std::vector<std::string>{"Name"});
  s.Right = side("p", "p", "", std::vector<std::string>{"ClaimId", "Cpus"});
  s.Equi = {{"Owner", "Owner"}};
  auto r = wireRun(s, true);
  ASSERT_TRUE(r.err.empty()) << r.err;
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(decodedText(r.rows[0]), "a{Name=\"n1\"} p{Cpus=8}");

  // Unredacted, the same join carries it.
  auto open = wireRun(s, false);
  ASSERT_EQ(open.rows.size(), 1u);
  EXPECT_EQ(decodedText(open.rows[0]), "a{Name=\"n1\"} p{ClaimId=\"secret-claim\",Cpus=8}");

  // A side that reaches the output without a projection is refused before any read.
  JoinSpec bare = s;
  bare.Right.Project.reset();
  // Calls JoinWire directly, because the check below needs the error object itself and wireRun
  // keeps only its message.
  auto seq = JoinWire(*cat, bare, {}, true, nullptr);
  ASSERT_FALSE(seq);
  EXPECT_TRUE(base::Is(seq.error(), ErrRedactedWireJoinUnprojected));
  EXPECT_EQ(seq.error().message(), "db: a redacted wire-form join needs a projection on each side");

  // A semi step's side needs none.
  JoinSpec semi;
  semi.Left = side("a", "a", "", std::vector<std::string>{"Name"});
  // p has no projection here, and the join is still accepted: a semi step only decides whether the
  // left row stays, so none of p's attributes could leak into the output.
  semi.Steps = {JoinStep{JoinSemi, side("p", "p"), {}, {{"Owner", "Owner"}}, {}}};
  auto sr = wireRun(semi, true);
  ASSERT_TRUE(sr.err.empty()) << sr.err;
  ASSERT_EQ(sr.rows.size(), 1u);
  EXPECT_EQ(decodedText(sr.rows[0]), "a{Name=\"n1\"}");

  // Without redaction the list comes back whole, private name included.
  EXPECT_EQ(publicProjection(std::vector<std::string>{"ClaimId", "Cpus"}, false),
            (NameListOpt{std::vector<std::string>{"ClaimId", "Cpus"}}));
  // Absent must stay absent. An empty list in its place would get past the check for a missing
  // projection and give empty members.
  EXPECT_EQ(publicProjection(std::nullopt, true), std::nullopt);
}

// Spliced rows decode to Join's composite records, in the same order, over
// shapes that splice, that fall back, and that mix both.
TEST_F(JoinWireTest, WireRowsDecodeToTheCompositeRecords) {
  // Two rows share group g1, so n1 joins to two rows of c by way of b. The owners also match a
  // directly, for the shapes where b cannot supply the key.
  table("c", {"[ Group = \"g1\"; Owner = \"alice\"; Quota = 10 ]", "[ Group = \"g2\"; Owner = \"bob\"; Quota = 20 ]",
              "[ Group = \"g1\"; Owner = \"carol\"; Quota = 5 ]"});
  using P = std::optional<std::vector<std::string>>;
  const P none;
  const P name = std::vector<std::string>{"Name", "Owner"};
  const P grp = std::vector<std::string>{"Group", "Owner"};
  const P quota = std::vector<std::string>{"Quota"};
  // k1 and pb describe the step that brings in b, k2 and pc the one that brings in c, and pa is
  // the projection of the left table.
  struct shape {
    JoinKind k1, k2;
    P pa, pb, pc;
    std::vector<std::string> post;
  };
  // An absent projection on a side that reaches the output forces the fallback. In the semi and
  // anti shapes b has none either, but b is not part of the output there. The WHERE shape drops
  // the row with Quota 5 and keeps those with 10 and 20.
  const shape shapes[] = {
      {JoinInner, JoinInner, name, grp, quota, {}},
      {JoinLeft, JoinLeft, name, grp, quota, {}},
      {JoinInner, JoinInner, none, grp, quota, {}},
      {JoinLeft, JoinInner, name, none, quota, {"c.Quota > 6"}},
      {JoinSemi, JoinInner, name, none, quota, {}},
      {JoinAnti, JoinLeft, name, none, quota, {}},
      {JoinCross, JoinInner, name, grp, quota, {}},
  };
  for (bool lanes : {false, true}) {
    tuning.lanes = lanes;
    for (size_t i = 0; i < std::size(shapes); ++i) {
      const shape& sh = shapes[i];
      JoinSpec s;
      s.Left = side("a", "a", "", sh.pa);
      s.Post = sh.post;
      JoinStep one{sh.k1, side("b", "b", "", sh.pb), {}, {}, {}};
      // A cross step pairs every row and takes no key.
      if (sh.k1 != JoinCross) one.Equi = {{"a.Owner", "Owner"}};
      // c is joined on b.Group only when b is carried and was matched by key. After a semi or anti
      // step b's attributes are not in the row, so the key comes from a.Owner. The cross shape
      // uses a.Owner too: three rows times two make six pairs, and each finds the one row of c
      // with its owner.
      const bool viaB = carriesSide(sh.k1) && sh.k1 != JoinCross;
      JoinStep two{sh.k2, side("c", "c", "", sh.pc), {}, {{viaB ? "b.Group" : "a.Owner", viaB ? "Group" : "Owner"}}, {}};
      s.Steps = {one, two};
      auto w = wireRun(s);
      auto want = run(s);
      ASSERT_TRUE(w.err.empty() && want.err.empty()) << i << ": " << w.err << want.err;
      ASSERT_EQ(w.rows.size(), want.rows.size()) << i;
      // Compared by position, so a difference in order fails as well as one in content.
      for (size_t k = 0; k < w.rows.size(); ++k) EXPECT_EQ(decodedText(w.rows[k]), want.rows[k]) << i << " " << k;
    }
  }
}

// A redacted join over private and sealed attributes returns the rows of the
// same join over the records with those attributes removed: no term sees them.
struct JoinWireSealed : ::testing::Test {
  void SetUp() override {
    auto keys = std::make_shared<std::vector<crypt::KEK>>();
    keys->push_back({"pool-a", crypt::Secret("material-of-pool-a")});
    // Only this catalogue has keys and a list of attributes to seal. The plain one gets neither,
    // as its records do not hold Secret at all.
    cat = open(dir.path(), keys, {"Secret"});
    plainCat = open(plainDir.path(), nullptr, {});
    // j3 has neither Secret nor ClaimId. It is the one job that would pass an "is undefined" test
    // if the hidden values could be seen, which is what the cases below rely on.
    const std::vector<std::string> jobs = {
        "[ Name = \"j1\"; Owner = \"alice\"; Secret = \"s1\"; ClaimId = \"c1\"; Cpus = 1 ]",
        "[ Name = \"j2\"; Owner = \"bob\"; Secret = \"s2\"; ClaimId = \"c2\"; Cpus = 2 ]",
        "[ Name = \"j3\"; Owner = \"alice\"; Cpus = 3 ]"};
    const std::vector<std::string> users = {"[ Owner = \"alice\"; Secret = \"s1\"; ClaimId = \"c1\"; Group = \"g\" ]",
                                            "[ Owner = \"bob\"; Group = \"h\" ]"};
    // The same records as a redacted reader sees them, written out plainly.
    const std::vector<std::string> jobsSeen = {"[ Name = \"j1\"; Owner = \"alice\"; Cpus = 1 ]",
                                               "[ Name = \"j2\"; Owner = \"bob\"; Cpus = 2 ]",
                                               "[ Name = \"j3\"; Owner = \"alice\"; Cpus = 3 ]"};
    const std::vector<std::string> usersSeen = {"[ Owner = \"alice\"; Group = \"g\" ]",
                                                "[ Owner = \"bob\"; Group = \"h\" ]"};
    fill(*cat, "jobs", jobs);
    fill(*cat, "users", users);
    fill(*plainCat, "jobs", jobsSeen);
    fill(*plainCat, "users", usersSeen);
  }
  void TearDown() override {
    if (cat) {
      EXPECT_TRUE(cat->Close());
    }
    if (plainCat) {
      EXPECT_TRUE(plainCat->Close());
    }
  }
  static std::unique_ptr<Catalog> open(const std::string& d, std::shared_ptr<const std::vector<crypt::KEK>> keys,
                                       NameList enc) {
    CatalogConfig c;
    c.Dir = d;
    c.QueryPar = 1;
    c.PoolKeys = std::move(keys);
    c.EncAttrs = std::move(enc);
    auto opened = Catalog::OpenCatalogConfig(std::move(c));
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }
  static void fill(Catalog& c, const std::string& name, const std::vector<std::string>& recs) {
    auto t = c.CreateTable(name);
    ASSERT_TRUE(t) << t.error().message();
    // Keys are zero-padded (k00000, k00001), so their text order is the order of the list.
    for (size_t i = 0; i < recs.size(); ++i) ASSERT_TRUE((*t)->Put(fmt::format("k{:05}", i), parseRec(recs[i])));
  }
  // Goes through the public entry point with default tuning and returns each row as text, so that
  // results from two catalogues can be compared directly.
  static std::vector<std::string> rows(Catalog& c, const JoinSpec& s, bool redacted) {
    std::vector<std::string> out;
    auto seq = JoinWire(c, s, {}, redacted, nullptr);
    EXPECT_TRUE(seq) << seq.error().message();
    if (!seq) return out;
    JoinEnd end = (*seq)([&](std::string_view row) {
      out.push_back(decodedText(row));
      return true;
    });
    EXPECT_TRUE(end.Complete()) << (end.Err ? end.Err->message() : "");
    return out;
  }
  // The same join in decoded form, with the redacted entry point chosen by the flag. It gives text
  // in the same form as rows().
  static std::vector<std::string> records(Catalog& c, const JoinSpec& s, bool redacted) {
    std::vector<std::string> out;
    auto seq = redacted ? JoinRedacted(c, s, {}, nullptr) : Join(c, s, {}, nullptr);
    EXPECT_TRUE(seq) << seq.error().message();
    if (!seq) return out;
    JoinEnd end = (*seq)([&](const RovelPtr& row) {
      out.push_back(joinRowText(*row));
      return true;
    });
    EXPECT_TRUE(end.Complete()) << (end.Err ? end.Err->message() : "");
    return out;
  }
  // The directories are declared before the catalogues, so they are destroyed after them and
  // outlast any open files.
  base::TempDir dir, plainDir;
  std::unique_ptr<Catalog> cat, plainCat;
};

TEST_F(JoinWireSealed, RedactedJoinSeesWhatARedactedReaderSees) {
  // Asks for the hidden names on purpose: they must be missing from the result even when a caller
  // lists them.
  const std::vector<std::string> proj = {"Name", "Secret", "ClaimId", "Cpus"};
  struct tc {
    const char* name;
    JoinSpec spec;
  };
  std::vector<tc> cases;
  {
    JoinSpec s;  // keys on a sealed attribute: a redacted join matches nothing on them
    s.Left = side("jobs", "j", "", proj);
    s.Right = side("users", "u", "", std::vector<std::string>{"Group", "Secret"});
    // With the values open, j1 and alice's user record would meet on "s1"; under redaction the
    // result has to be empty.
    s.Equi = {{"Secret", "Secret"}};
    cases.push_back({"sealed key", s});
  }
  {
    JoinSpec s;  // the WHERE term tests a private attribute
    s.Left = side("jobs", "j", "", proj);
    s.Right = side("users", "u", "", std::vector<std::string>{"Group"});
    s.Equi = {{"Owner", "Owner"}};
    // With ClaimId hidden the term is true for all three jobs. If it saw the values, only j3 would
    // be left, and the row count would give away which jobs have one.
    s.Post = {"j.ClaimId =?= undefined"};
    cases.push_back({"private where", s});
  }
  {
    JoinSpec s;  // the side's own constraint tests a sealed attribute
    // As above, but tested while the side is read: all three jobs pass, where a reader of the open
    // values would get j3 alone.
    s.Left = side("jobs", "j", "Secret =?= undefined", proj);
    s.Right = side("users", "u", "", std::vector<std::string>{"Group"});
    s.Equi = {{"Owner", "Owner"}};
    cases.push_back({"sealed constraint", s});
  }
  {
    JoinSpec s;  // read whole (no narrowing on the right), ON term over a sealed value
    s.Left = side("jobs", "j", "", proj);
    s.Right = side("users", "u", "", std::vector<std::string>{"Group"});
    s.Equi = {{"Owner", "Owner"}};
    // alice's user record holds a Secret. If the term saw it, both of her jobs would lose their
    // match and only j2 would remain.
    s.Cond = {"u.Secret =?= undefined"};
    cases.push_back({"sealed on", s});
  }
  for (const auto& c : cases) {
    // The same spec runs redacted over the full data and unredacted over the reduced data. Equal
    // results mean that no key, constraint or condition was decided by a hidden value.
    const auto got = rows(*cat, c.spec, true);
    const auto want = rows(*plainCat, c.spec, false);
    EXPECT_EQ(got, want) << c.name;
    // The decoded form, for callers without the right, reads the same way.
    EXPECT_EQ(records(*cat, c.spec, true), records(*plainCat, c.spec, false)) << c.name;
    EXPECT_EQ(records(*cat, c.spec, true), want) << c.name;
    // Looks for the names in the text as well, so that the result does not rest only on the
    // comparison with the plain catalogue.
    for (const auto& r : got) {
      EXPECT_EQ(r.find("Secret"), std::string::npos) << c.name << ": " << r;
      EXPECT_EQ(r.find("ClaimId"), std::string::npos) << c.name << ": " << r;
    }
  }
  // A full reader sees the sealed value opened.
  JoinSpec s;
  // The control for the cases above: the same catalogue and projection without redaction give both
  // hidden values, so their absence earlier comes from redaction and not from missing data.
  s.Left = side("jobs", "j", "Name == \"j1\"", proj);
  s.Right = side("users", "u", "", std::vector<std::string>{"Group"});
  s.Equi = {{"Owner", "Owner"}};
  EXPECT_EQ(rows(*cat, s, false), std::vector<std::string>{"j{Name=\"j1\",Secret=\"s1\",ClaimId=\"c1\",Cpus=1} u{Group=\"g\"}"});
}

}  // namespace
}  // namespace rovel::db
