/*
 * Exercises grouped top-k rows through a client and server, through raw request payloads, and by
 * direct calls to the selection, the frame writer and validate(). Most tests store a few small
 * records, request groups, find them by text with byText and compare one integer attribute, read
 * back by column, with the expected order. The closing test compares the encoded-record form with
 * db::TopKRowsPerGroup over one archive, so a difference between the two selections shows there.
 * Tests share no state and can run in any order.
 */
#include "rovel/dbrpc/reads/topk_rows.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "base/temp_dir.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/db/archive.h"
#include "rovel/db/topk_rows.h"
#include "rovel/dbrpc/db_reader.h"
#include "rovel/parser/parser.h"
#include "rovel/db/agg_types.h"
#include "rovel/dbrpc/features.h"
#include "rovel/dbrpc/testing/read_test_util.h"
#include "rovel/dbrpc/testing/test_conn.h"
#include "rovel/dbrpc/client/topk_client.h"
#include "rovel/dbrpc/wire_names.h"
#include "rovel/record.h"

namespace rovel::dbrpc {
namespace {

using testing::ctxBG;
using testing::ReadServer;

// Nine records, n = 0 to 8. Owner repeats every three, so alice holds 0, 3, 6, bob 1, 4, 7 and
// carol 2, 5, 8; m is the parity of n, and ClaimId serves as the private attribute.
struct Jobs : ReadServer {
  Jobs() {
    const char* owners[] = {"alice", "bob", "carol"};
    for (int i = 0; i < 9; ++i)
      put("k" + std::to_string(i), "[ Owner = \"" + std::string(owners[i % 3]) + "\"; n = " + std::to_string(i) +
                                       "; m = " + std::to_string(i % 2) + "; ClaimId = 5 ]");
  }
};

std::vector<GroupCol> by(std::vector<std::string> attrs) {
  std::vector<GroupCol> out;
  // Width 0 and an empty expression mean grouping by the plain attribute value.
  for (auto& a : attrs) out.push_back(GroupCol{std::move(a), 0, ""});
  return out;
}

// The group's rows as the integers of one attribute.
std::vector<int64_t> column(const TopKWireGroup& g, std::string_view attr) {
  std::vector<int64_t> out;
  for (const auto& row : g.Rows) {
    auto tree = wire::DecodeInline(row);
    EXPECT_TRUE(tree.has_value());
    if (!tree) continue;
    // A row without an integer value shows up as -1 instead of shortening the list, so a missing
    // attribute fails the comparison visibly.
    out.push_back(Rovel::NewView(*tree)->EvaluateAttrInt(attr).value_or(-1));
  }
  return out;
}

// The group texts of each group, joined by "|".
std::map<std::string, const TopKWireGroup*> byText(const std::vector<TopKWireGroup>& groups) {
  // The pointers lead into groups, which must outlive the map and not change size. Looking up an
  // absent text with [] adds a null pointer, and two groups with equal text would collapse into
  // one entry.
  std::map<std::string, const TopKWireGroup*> out;
  for (const auto& g : groups) {
    std::string key;
    // String values keep their quotes in the text, so alice is found under "alice" with the quotes
    // included.
    for (const auto& v : g.Values) key += (key.empty() ? "" : "|") + db::GroupValueText(v);
    out[key] = &g;
  }
  return out;
}

TEST(TopKRows, GroupsOrdersAndCuts) {
  Jobs s;
  auto c = s.connect();
  auto got = TopKRowsPerGroup(c, ctxBG(), "", by({"Owner"}), {{"n", true}}, 2, {"n"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto g = byText(*got);
  ASSERT_EQ(g.size(), 3u);
  // Of alice's 0, 3, 6, descending order with K = 2 keeps 6 and 3.
  EXPECT_EQ(column(*g["\"alice\""], "n"), (std::vector<int64_t>{6, 3}));
  EXPECT_EQ(column(*g["\"bob\""], "n"), (std::vector<int64_t>{7, 4}));
  EXPECT_EQ(column(*g["\"carol\""], "n"), (std::vector<int64_t>{8, 5}));
  // Rows carry the group and order attributes the scan needed.
  auto tree = wire::DecodeInline(g["\"bob\""]->Rows[0]);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(Rovel::NewView(*tree)->EvaluateAttrString("Owner"), "bob");

  // Two terms: ties on m are ordered by n ascending.
  auto two = TopKRowsPerGroup(c, ctxBG(), "n < 6", {}, {{"m", true}, {"n", false}}, 4, {"n"});
  ASSERT_TRUE(two.has_value()) << two.error().message();
  ASSERT_EQ(two->size(), 1u);
  // Without group columns all matches fall into one group that has no values.
  EXPECT_TRUE((*two)[0].Values.empty());
  // n < 6 leaves 1, 3, 5 with m = 1 and 0, 2, 4 with m = 0. The odd three come first, and the
  // fourth place goes to 0.
  EXPECT_EQ(column((*two)[0], "n"), (std::vector<int64_t>{1, 3, 5, 0}));

  // A K at the top of the i32 range costs what the matches cost.
  auto wide = TopKRowsPerGroup(c, ctxBG(), "", by({"m"}), {{"n", false}}, 2147483647, {});
  ASSERT_TRUE(wide.has_value()) << wide.error().message();
  auto w = byText(*wide);
  // No attributes were requested, yet n can be read because order attributes join the projection.
  EXPECT_EQ(column(*w["0"], "n"), (std::vector<int64_t>{0, 2, 4, 6, 8}));
  EXPECT_EQ(column(*w["1"], "n"), (std::vector<int64_t>{1, 3, 5, 7}));
}

// Five records make four groups: 2 and 2.0 have the same group text, the list groups by its own
// text, and the record without g groups under undefined.
TEST(TopKRows, GroupValues) {
  ReadServer s;
  s.put("a", "[ g = 2; n = 1 ]");
  s.put("b", "[ g = 2.0; n = 2 ]");
  s.put("c", "[ g = { 1, \"x\" }; n = 3 ]");
  s.put("d", "[ n = 4 ]");
  s.put("e", "[ g = \"s\"; n = 5 ]");
  auto got = TopKRowsPerGroup(s.connect(), ctxBG(), "", by({"g"}), {{"n", true}}, 5, {"n"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto g = byText(*got);
  ASSERT_EQ(g.size(), 4u) << got->size();
  EXPECT_EQ(g["2"]->Rows.size(), 2u);
  // The key is checked before the lookup, because [] on an absent text would give a null pointer
  // to follow.
  ASSERT_TRUE(g.count("{ 1,\"x\" }"));
  const Value& list = g["{ 1,\"x\" }"]->Values[0];
  // The server sends a list as text, and the client hands it back as a list value.
  EXPECT_TRUE(list.IsList());
  EXPECT_EQ(list.ListLen(), 2);
  ASSERT_TRUE(g.count("undefined"));
  EXPECT_TRUE(g["undefined"]->Values[0].IsUndefined());
  EXPECT_EQ(column(*g["undefined"], "n"), std::vector<int64_t>{4});
  EXPECT_TRUE(g["\"s\""]->Values[0].IsString());
}

// Writes the fields in the order streamTopKRows reads them. The counts go out as given but at most
// four names follow each, so a case can claim more names than the payload holds. A negative
// options leaves that byte out.
std::function<void(std::string&)> payload(std::string table, int32_t groups, int32_t terms, int32_t k,
                                          int32_t attrs, int options) {
  return [=](std::string& b) {
    putStr(b, table);
    putStr(b, "");
    putU8(b, 0);
    putI32(b, groups);
    for (int32_t i = 0; i < groups && i < 4; ++i) putStr(b, "Owner");
    putI32(b, terms);
    for (int32_t i = 0; i < terms && i < 4; ++i) {
      putStr(b, "n");
      putU8(b, 1);
    }
    putI32(b, k);
    putI32(b, attrs);
    for (int32_t i = 0; i < attrs && i < 4; ++i) putStr(b, "n");
    if (options >= 0) putU8(b, static_cast<uint8_t>(options));
  };
}

TEST(TopKRows, RequestsAndRefusals) {
  Jobs s;
  auto c = s.connect();
  struct Case {
    const char* name;
    std::function<void(std::string&)> fill;
    // Only the first status is compared with what arrives.
    std::vector<int32_t> status;
    std::string error;
  };
  // A malformed payload gets a bare status, while a well-formed request that breaks a rule gets an
  // error text. A count of 1025 is over the limit of 1024; 1000 is within it but would need 4000
  // bytes of names.
  const std::vector<Case> cases = {
      {"older client without options", payload("ads", 1, 1, 1, 1, -1), {1, 2}, ""},
      {"inline names", payload("ads", 1, 1, 1, 1, 0), {1, 2}, ""},
      {"no group", payload("ads", 0, 1, 1, 1, 2), {1, 2}, ""},
      {"term count zero", payload("ads", 1, 0, 1, 1, 0), {-4}, ""},
      {"group count too large", payload("ads", 1025, 1, 1, 1, 0), {-4}, ""},
      {"negative attribute count", payload("ads", 1, 1, 1, -1, 0), {-4}, ""},
      {"count beyond the payload", payload("ads", 1000, 1, 1, 1, 0), {-4}, ""},
      {"options 3", payload("ads", 1, 1, 1, 1, 3), {-4}, ""},
      {"K zero", payload("ads", 1, 1, 0, 1, 0), {-1}, "rovel-db: top-k rows needs a positive K"},
      {"K negative", payload("ads", 1, 1, -5, 1, 0), {-1}, "rovel-db: top-k rows needs a positive K"},
      {"no such table", payload("nope", 1, 1, 1, 1, 0), {-1}, "no such table: nope"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = testing::rawStream(c, op::TopKRows, tc.fill);
    ASSERT_GE(f.status.size(), 1u);
    EXPECT_EQ(f.status[0], tc.status[0]);
    if (!tc.error.empty()) {
      EXPECT_EQ(f.error(), tc.error);
    }
  }
}

TEST(TopKRows, EmptyResultIsTheEndFrameAlone) {
  Jobs s;
  auto f = testing::rawStream(s.connect(), op::TopKRows, [](std::string& b) {
    // The fields are a constraint that matches nothing, no redaction, no group columns, one
    // ascending term on n, K = 3 and no attributes. The options byte is left out.
    putStr(b, "ads");
    putStr(b, "n > 100");
    putU8(b, 0);
    putI32(b, 0);
    putI32(b, 1);
    putStr(b, "n");
    putU8(b, 0);
    putI32(b, 3);
    putI32(b, 0);
  });
  // Only the end frame, whose count of 0 the client checks.
  EXPECT_TRUE(f.status.empty());
  EXPECT_TRUE(f.end.has_value()) << f.end.error().message();
}

TEST(TopKRows, PrivateAttributes) {
  Jobs s;
  auto c = s.connect();
  // ClaimId is both a group column and an order term here; group columns are checked first, so the
  // error speaks of grouping.
  auto g = TopKRowsPerGroup(c, ctxBG(), "", by({"Owner", "ClaimId"}), {{"ClaimId", true}}, 1, {});
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "dbrpc: cannot group by private attribute ClaimId");
  // The private name is the second order term, which shows that the check goes past the first one.
  auto o = TopKRowsPerGroup(c, ctxBG(), "", by({"Owner"}), {{"n", true}, {"ClaimId", true}}, 1, {});
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().message(), "dbrpc: cannot order by private attribute ClaimId");
  // Asked-for private attributes are left out of the redacted rows.
  auto r = TopKRowsPerGroup(c, ctxBG(), "n == 1", {}, {{"n", true}}, 1, {"ClaimId", "n"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  ASSERT_EQ((*r)[0].Rows.size(), 1u);
  auto tree = wire::DecodeInline((*r)[0].Rows[0]);
  ASSERT_TRUE(tree.has_value());
  // Each stored record has ClaimId = 5, so a missing value here comes from redaction, not from the
  // data.
  EXPECT_FALSE(Rovel::NewView(*tree)->EvaluateAttrInt("ClaimId").has_value());
}

// Rows of one group continue in the next frame without a second group entry;
// a group entry that would overfill a frame starts the next one.
TEST(TopKRows, FramesSplitAtTheBudget) {
  std::vector<TopKRowsWireGroup> groups(2);
  groups[0].Values = {NewStringValue("a")};
  // The group entry and two of these rows fit in one frame, the third does not, so z has to open
  // the second frame.
  groups[0].Rows = {std::string(30000, 'x'), std::string(30000, 'y'), std::string(30000, 'z')};
  groups[1].Values = {NewIntValue(7)};
  // Sized so that z, the entry of group 7 and this row still share a frame, but the small entry of
  // the next group no longer fits behind them.
  groups[1].Rows = {std::string(35500, 'w')};
  // 40 bytes below the budget leaves room for this row's own head and its group entry, so both
  // travel in one frame.
  std::string big(wireBatchBytes - 40, 'q');
  groups.push_back({{NewIntValue(8)}, {big}});
  std::vector<std::string> frames;
  // Without a name encoder a row takes its length plus 5 bytes, which keeps the sizes above exact.
  writeTopKRows(9, groups, [&](std::string f) { frames.push_back(std::move(f)); }, nullptr);
  ASSERT_EQ(frames.size(), 4u);  // [g a, x, y] [z, g 7, w] [g 8, big] [end]
  auto entries = [](const std::string& f) {
    // The entry count follows the response head directly.
    reader r(std::string_view(f).substr(kRespHeadLen));
    return r.u32();
  };
  EXPECT_EQ(entries(frames[0]), 3u);
  EXPECT_EQ(entries(frames[1]), 3u);
  EXPECT_EQ(entries(frames[2]), 2u);
  EXPECT_EQ(static_cast<uint8_t>(frames[1][kWireRowHead]), kTopKRowEntry);
  EXPECT_EQ(static_cast<uint8_t>(frames[2][kWireRowHead]), kTopKGroupEntry);
  // The last frame is the end frame, which has no entries to measure.
  for (size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_LE(frames[i].size() - kWireRowHead, wireBatchBytes);
}

TEST(TopKRows, ClientJoinsRowsAcrossFrames) {
  ReadServer s;
  // Four rows of this size come to more than 120000 bytes and cannot share a frame, so the client
  // has to put one group together from several frames.
  const std::string pad(30000, 'p');
  for (int i = 0; i < 4; ++i)
    s.put("k" + std::to_string(i), "[ g = 1; n = " + std::to_string(i) + "; pad = \"" + pad + "\" ]");
  // Both ways of sending attribute names must give the same rows.
  for (bool inlineNames : {false, true}) {
    SCOPED_TRACE(inlineNames);
    std::shared_ptr<Client> c;
    if (inlineNames) {
      std::vector<Feature> older;
      // Leaving wirenames out of the peer's features makes the client treat the server as one
      // without name references.
      for (const auto& f : ServerFeatures())
        if (f != "wirenames") older.push_back(f);
      auto p = tolvan::stream::SocketPair();
      ASSERT_TRUE(p.has_value());
      std::shared_ptr<MsgConn> sside = NewStreamConn(std::move(p->first));
      c = Client::NewClient(NewStreamConn(std::move(p->second)),
                            {Client::WithPeerSessionAttrs(sessionAttrsFor(older))});
      // The connection is captured by value, so the serving task holds its own share of it after
      // this scope ends.
      s.serving.emplace_back([&s, sside] { (void)s.server->ServeConnOpts(sside, {}); });
    } else {
      c = s.connect();
    }
    auto got = TopKRowsPerGroup(c, ctxBG(), "", by({"g"}), {{"n", true}}, 4, {"pad", "n"});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // A client that began a new group at each frame would return more than one here.
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(column((*got)[0], "n"), (std::vector<int64_t>{3, 2, 1, 0}));
    auto tree = wire::DecodeInline((*got)[0].Rows[0]);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(Rovel::NewView(*tree)->EvaluateAttrString("pad"), pad);
  }
}

TEST(TopKRows, ValidationAndBuckets) {
  struct Case {
    const char* name;
    TopKRowsSpec spec;
    std::string error;
  };
  // Each spec breaks one rule, so the expected text does not depend on the order in which the
  // rules are checked.
  const std::vector<Case> cases = {
      {"K", {by({"a"}), {{"n", true}}, 0, {}}, "rovel-db: top-k rows needs a positive K"},
      {"no terms", {by({"a"}), {}, 1, {}}, "rovel-db: top-k rows needs an attribute to order by"},
      {"star term", {by({"a"}), {{"*", true}}, 1, {}}, "rovel-db: an ordering term must name an attribute"},
      {"expression", {{GroupCol{"a", 0, "a+1"}}, {{"n", true}}, 1, {}},
       "rovel-db: top-k rows cannot group by an expression (a+1)"},
      {"empty group", {by({""}), {{"n", true}}, 1, {}}, "rovel-db: a group column must name an attribute"},
      {"negative width", {{GroupCol{"a", -1, ""}}, {{"n", true}}, 1, {}},
       "rovel-db: a group column's bucket width cannot be negative"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = tc.spec.validate();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), tc.error);
  }
  ReadServer s;
  // A width of 10 passes validate(); the refusal comes from topKRowsPerGroupWire itself, before it
  // opens a source, so the table can be empty.
  TopKRowsSpec bucket{{GroupCol{"a", 10, ""}}, {{"n", true}}, 1, {}};
  auto got = topKRowsPerGroupWire(*s.cat->Table("ads")->Reader(), "", false, nullptr, bucket);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "rovel-db: top-k wire rows cannot bucket a group column (a); use TopKRowsPerGroup");
}

// Literal order and group values are read from the bytes, expressions from
// the decoded record.
TEST(TopKRows, ExpressionAttributes) {
  ReadServer s;
  for (int i = 0; i < 6; ++i)
    s.put("k" + std::to_string(i), "[ n = " + std::to_string(i) + "; e = 10 - n; h = n % 2 == 0 ]");
  auto got = TopKRowsPerGroup(s.connect(), ctxBG(), "", by({"h"}), {{"e", true}}, 2, {"n"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto g = byText(*got);
  ASSERT_EQ(g.size(), 2u);
  // e = 10 - n falls as n grows, so descending e means ascending n. The even records 0, 2, 4 have
  // e = 10, 8, 6, and K = 2 keeps 0 and 2.
  EXPECT_EQ(column(*g["true"], "n"), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(column(*g["false"], "n"), (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(g["true"]->Values[0].IsBool());
}

TEST(TopKRows, QueryLogRecord) {
  Jobs s;
  std::promise<QueryLog> got;
  ServeOptions o;
  // A promise takes one value only, so this connection must cause exactly one log record.
  o.QueryLog = [&](const QueryLog& l) { got.set_value(l); };
  auto groups = TopKRowsPerGroup(s.connect(o), ctxBG(), "n < 6", by({"Owner"}), {{"n", true}}, 1, {"n", "m"});
  ASSERT_TRUE(groups.has_value()) << groups.error().message();
  auto fut = got.get_future();
  // The log record may arrive after the client already has its groups, hence the wait with a
  // limit.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  QueryLog l = fut.get();
  EXPECT_EQ(l.Op, "TopKRows");
  EXPECT_EQ(l.Table, "ads");
  EXPECT_EQ(l.Constraint, "n < 6");
  ASSERT_EQ(l.Groups.size(), 1u);
  EXPECT_EQ(l.Groups[0].Attr, "Owner");
  EXPECT_EQ(l.Limit, 1);
  // Counts the requested n and m; Owner, which the scan adds for grouping, is not included.
  EXPECT_EQ(l.Projection, 2);
  // Rows is the number of groups, one for each of the three owners.
  EXPECT_EQ(l.Rows, 3);
}

TEST(TopKRows, ArchiveAndView) {
  testing::ViewServer s;
  auto c = s.vconnect();
  auto arch = TopKRowsPerGroupTable(c, ctxBG(), "arch", "", {}, {{"n", true}}, 5, {"n"});
  ASSERT_TRUE(arch.has_value()) << arch.error().message();
  ASSERT_EQ(arch->size(), 1u);
  // The archive yields one row, so K = 5 is more than it can fill.
  EXPECT_EQ(column((*arch)[0], "n"), std::vector<int64_t>{100});
  // A view reads its backing table and its sealed archive, as one scan.
  struct Case {
    std::string constraint;
    bool desc;
    int32_t k;
    std::vector<int64_t> want;
  };
  // The view holds n = 0, 1, 2, 10, 11 over its two sources. The first case returns them all; the
  // others show that the cut and the constraint apply to both sources together, not to each by
  // itself.
  const std::vector<Case> cases = {
      {"", true, 5, {11, 10, 2, 1, 0}},
      {"", true, 3, {11, 10, 2}},
      {"n < 11", true, 3, {10, 2, 1}},
      {"", false, 4, {0, 1, 2, 10}},
      {"n >= 10", false, 5, {10, 11}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.constraint + (tc.desc ? " desc " : " asc ") + std::to_string(tc.k));
    auto view = TopKRowsPerGroupTable(c, ctxBG(), "v", tc.constraint, {}, {{"n", tc.desc}}, tc.k, {"n"});
    ASSERT_TRUE(view.has_value()) << view.error().message();
    ASSERT_EQ(view->size(), 1u);
    EXPECT_EQ(column((*view)[0], "n"), tc.want);
  }
  // A bad constraint fails before any row is kept.
  auto bad = TopKRowsPerGroupTable(c, ctxBG(), "v", "n >>= 1", {}, {{"n", true}}, 5, {"n"});
  EXPECT_FALSE(bad.has_value());
}

TEST(TopKRows, ClientWithoutTheFeatureSendsNothing) {
  std::vector<Feature> older;
  for (const auto& f : ServerFeatures())
    if (f != "topkrows") older.push_back(f);
  // The peer announces every server feature except topkrows, so the call must end in
  // ErrNoTopKRows.
  testing::FakeClient f({Client::WithPeerSessionAttrs(sessionAttrsFor(older))});
  auto got = TopKRowsPerGroup(f.c, ctxBG(), "", {}, {{"n", true}}, 1, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrNoTopKRows)) << got.error().message();
  (void)f.c->Close();
}

// The wire form's records hold the same rows as the value form, group by
// group, over an archive with ties on the first ordering term.
TEST(TopKRows, WireFormEqualsTheValueForm) {
  base::TempDir root;
  auto t = db::openArchiveTable(root.Join("a"), std::nullopt, {});
  ASSERT_TRUE(t.has_value()) << t.error().message();
  const char* owners[] = {"alice", "bob", "carol", "Dave"};
  // Each owner gets 75 records but Mem takes only the values 0 to 10, so ties on Mem are frequent
  // and Ts has to settle them.
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE((*t)->Append(*parser::ParseRovel("[ Owner = \"" + std::string(owners[i % 4]) + "\"; Mem = " +
                                                 std::to_string((i * 37) % 11) + "; Ts = " + std::to_string(i) + " ]"))
                    .has_value());
  auto reader = newArchiveReader(*t);
  for (bool desc : {true, false}) {
    // 500 is more than the 75 records of an owner, so that round compares whole groups without a
    // cut.
    for (int64_t k : {1, 3, 500}) {
      TopKRowsSpec wire;
      wire.GroupCols = by({"Owner"});
      // Ts runs against the direction of Mem, which covers mixed directions. It is also unique, so
      // the expected order has no ties left.
      wire.OrderBy = {{"Mem", desc}, {"Ts", !desc}};
      wire.K = k;
      wire.Attrs = {"Ts"};
      db::TopKRowsSpec vals;
      vals.GroupCols = wire.GroupCols;
      vals.OrderBy = {{"Mem", desc}, {"Ts", !desc}};
      vals.K = k;
      vals.Attrs = {"Ts"};
      auto w = topKRowsPerGroupWire(*reader, "", false, nullptr, wire);
      ASSERT_TRUE(w.has_value()) << w.error().message();
      auto v = db::TopKRowsPerGroup(**t, "", nullptr, false, vals);
      ASSERT_TRUE(v.has_value()) << v.error().message();
      ASSERT_EQ(w->size(), v->size());
      // Groups are compared by position, so both forms must also list them in the same order.
      for (size_t g = 0; g < w->size(); ++g) {
        EXPECT_EQ((*w)[g].Values[0].String(), (*v)[g].Values[0].String());
        ASSERT_EQ((*w)[g].Rows.size(), (*v)[g].Rows.size());
        for (size_t r = 0; r < (*w)[g].Rows.size(); ++r) {
          auto tree = wire::DecodeInline((*w)[g].Rows[r]);
          ASSERT_TRUE(tree.has_value());
          // Ts is the only requested attribute and therefore column 0 of the value form.
          EXPECT_EQ(Rovel::NewView(std::move(*tree))->EvaluateAttr("Ts").String(), (*v)[g].Rows[r][0].String())
              << desc << " " << k << " group " << g << " row " << r;
        }
      }
    }
  }
}

}  // namespace
}  // namespace rovel::dbrpc
