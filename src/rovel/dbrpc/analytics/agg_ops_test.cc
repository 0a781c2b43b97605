/*
 * Tests the analytic side of the protocol from the byte layout up to full round trips. The codec
 * tests encode and decode specs and rows directly, the client tests run calls against a scripted
 * peer to see which operation they choose, and the served tests put clients on real servers.
 * AggServer supplies the small jobs, machines, sites and history data from which the expected
 * numbers of most served tests follow, so changing one of its records changes counts and sums in
 * many places. Wrapper readers and catalogues stand in where a test has to observe redaction or
 * pretend that attributes are sealed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <optional>

#include "base/temp_dir.h"
#include "rovel/collections/aggregate/group_value.h"
#include "rovel/collections/aggregate/row_engine.h"
#include "rovel/collections/aggregate/user_agg.h"
#include "rovel/db/archive.h"
#include "rovel/dbrpc/agg_codec.h"
#include "rovel/dbrpc/analytics/agg_ops.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/join_client.h"
#include "rovel/dbrpc/server/db_catalog.h"
#include "rovel/dbrpc/server/diag.h"
#include "rovel/dbrpc/wire_names.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/db/join/join_explain.h"
#include "rovel/dbrpc/testing/read_test_util.h"
#include "rovel/dbrpc/testing/test_conn.h"
#include "rovel/record.h"

namespace rovel::dbrpc {
namespace {

using collections::AggRow;
using testing::ctxBG;

// The arguments follow the field order of AggSpec, so a caller who wants a later field has to fill
// the earlier ones: agg(AggUser, "Mem", "", "myagg") leaves the filter empty to reach the user
// function's name.
AggSpec agg(collections::AggFunc f, std::string arg, std::string filter = "", std::string user = "",
            std::string expr = "", double param = 0) {
  return AggSpec{f, std::move(arg), std::move(filter), std::move(user), std::move(expr), param};
}

// ---- the codec ----

struct specReply {
  // Empty when the list was refused. The refusal frame then supplies status and text below.
  std::optional<std::vector<AggSpec>> aggs;
  // Keeps 0 if the refusal callback does not run, as with a list that reads well.
  int32_t status = 0;
  std::string text;
};

// Decodes a spec list the way a server does, catching the refusal frame in a callback instead of
// sending it. The id 7 is arbitrary, and no test looks at it.
specReply readSpecs(std::string_view payload, int width) {
  specReply out;
  reader r(payload);
  out.aggs = readAggSpecs(r, 7, [&](std::string f) {
    auto h = respHeader(f);
    // ASSERT_TRUE returns from the lambda alone, so readSpecs still hands back its result after a
    // bad frame.
    ASSERT_TRUE(h.has_value());
    out.status = h->status;
    // A bad request leaves text empty, since a body is read for kStatusError alone. The text is
    // copied into out because the frame f is gone once the callback returns.
    if (h->status == kStatusError) out.text = h->body.str();
  }, width);
  return out;
}

// Width 0 carries function and argument, 1 adds the filter, 2 the user function's name, 3 the
// expression and parameter. Sent and received lists are compared field by field, and a field
// beyond the width has to come back empty or 0.
TEST(AggCodec, SpecListsRoundTripAtEachWidthAndDropWhatTheWidthLacks) {
  const std::vector<AggSpec> aggs = {agg(collections::AggCount, "*", "x > 1", "", "", 0),
                                     agg(collections::AggUser, "Mem", "", "myagg"),
                                     agg(collections::AggPercentile, "Mem", "", "", "Mem * 2", 0.9)};
  for (int width = 0; width <= 3; ++width) {
    std::vector<AggSpec> sent = aggs;
    // The removals work from the back, so their order matters: the percentile is last and goes
    // first, then the user aggregate. Width 3 sends three specs, width 2 sends two, widths 0 and 1
    // send just the count.
    if (width < 3) sent.pop_back();  // a distribution function rides width 3 alone
    if (width < 2) sent.pop_back();  // a user aggregate needs its name
    std::string buf;
    putAggSpecs(buf, sent, width);
    auto got = readSpecs(buf, width);
    ASSERT_TRUE(got.aggs.has_value()) << width << " " << got.status << got.text;
    ASSERT_EQ(got.aggs->size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ((*got.aggs)[i].Func, sent[i].Func);
      EXPECT_EQ((*got.aggs)[i].Arg, sent[i].Arg);
      // The count's filter "x > 1" is lost without an error at width 0. This is why a client has
      // to choose a shape wide enough for what it sends.
      EXPECT_EQ((*got.aggs)[i].Filter, width >= 1 ? sent[i].Filter : "");
      EXPECT_EQ((*got.aggs)[i].UserFunc, width >= 2 ? sent[i].UserFunc : "");
      EXPECT_EQ((*got.aggs)[i].Expr, width >= 3 ? sent[i].Expr : "");
      EXPECT_EQ((*got.aggs)[i].Param, width >= 3 ? sent[i].Param : 0);
    }
  }
}

// Two kinds of refusal are told apart: malformed bytes get a bare bad request with no text, while
// a well-formed entry whose function or parameter count does not fit gets an error with a
// sentence.
TEST(AggCodec, SpecListRefusals) {
  // Writes a one-entry list by hand, because putAggSpecs takes real specs and these cases need
  // bytes that no valid spec gives. The fields appear in wire order, with the later ones present
  // from widths 1, 2 and 3.
  auto entry = [](uint8_t f, std::string_view user, int width, std::optional<uint8_t> paramByte = std::nullopt) {
    std::string b;
    putU32(b, 1);
    putU8(b, f);
    putStr(b, "Mem");
    if (width >= 1) putStr(b, "");
    if (width >= 2) putStr(b, user);
    if (width >= 3) {
      putStr(b, "");
      putU8(b, paramByte.value_or(0));
      // The byte before this is the number of parameters, and a count of 1 is followed by eight
      // bytes of value. A percentile with paramByte 0 therefore ends cleanly and is refused for
      // its missing parameter, not for being short.
      if (paramByte.value_or(0) == 1) putU64(b, 0);
    }
    return b;
  };
  std::string tooMany;
  // No entry follows the count, so the payload is four bytes long. The refusal has to come without
  // 1025 entries being read.
  putU32(tooMany, 1025);
  std::string topBit;
  // Read as a signed number this count would be negative. It must be refused like one that is too
  // large.
  putU32(topBit, 0x80000001u);
  // Eight bytes hold the count (4), the function (1) and three bytes of the encoded argument, so
  // the entry breaks off inside its first string.
  std::string shortList = entry(0, "", 1).substr(0, 8);
  struct tc {
    const char* name;
    std::string payload;
    int width;
    int32_t status;
    // Empty for a bad request, which carries no sentence.
    std::string text;
  } cases[] = {
      {"1025 entries", tooMany, 3, kStatusBadRequest, ""},
      {"count with the top bit set", topBit, 0, kStatusBadRequest, ""},
      {"user aggregate without a name", entry(6, "", 2), 2, kStatusBadRequest, ""},
      {"user aggregate at width 1", entry(6, "", 1), 1, kStatusBadRequest, ""},
      {"median below width 3", entry(9, "", 2), 2, kStatusError, "aggregate function 9 rides only the expression opcodes"},
      {"code 14", entry(14, "", 3), 3, kStatusError, "unknown aggregate function 14"},
      {"LIST at width 3", entry(7, "", 3), 3, kStatusError, "unknown aggregate function 7"},
      {"percentile without its parameter", entry(10, "", 3, 0), 3, kStatusError,
       "aggregate function 10 takes 1 parameter(s), not 0"},
      {"count with a parameter", entry(0, "", 3, 1), 3, kStatusError, "aggregate function 0 takes 0 parameter(s), not 1"},
      {"short entry", shortList, 1, kStatusBadRequest, ""},
  };
  for (const auto& c : cases) {
    auto got = readSpecs(c.payload, c.width);
    EXPECT_FALSE(got.aggs.has_value()) << c.name;
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
}

// Both row forms have to give the same texts back. In the untyped form the group values are not
// sent as such, yet the reader still fills GroupValues from the group texts, one for each of the
// three columns.
TEST(AggCodec, RowsRoundTripTypedAndUntyped) {
  AggRow row;
  row.Group = {"\"alice\"", "{ 1,2 }", "3"};
  // The three kinds chosen here are a string, a list and an integer, matching the three texts in
  // Group position by position.
  row.GroupValues = {NewStringValue("alice"), collections::ParseGroupValue("{ 1,2 }"), NewIntValue(3)};
  row.Values = {"2", "4.5"};
  for (bool typed : {false, true}) {
    std::string buf;
    appendAggRow(buf, typed, row);
    reader r(buf);
    auto got = readAggRow(r, 3, 2, typed);
    ASSERT_TRUE(got.has_value()) << typed;
    EXPECT_EQ(got->Group, row.Group) << typed;
    EXPECT_EQ(got->Values, row.Values) << typed;
    ASSERT_EQ(got->GroupValues.size(), 3u);
    EXPECT_TRUE(got->GroupValues[1].IsList()) << typed;  // the list travelled as its text and came back a list
    // Nothing may be left over, because rows can follow one another in a frame and the next would
    // start at the wrong byte.
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(AggCodec, ARowThatRunsOutOrNamesNoKindIsAShortFrame) {
  AggRow row;
  row.Group = {"\"alice\""};
  row.GroupValues = {NewStringValue("alice")};
  row.Values = {"2"};
  std::string buf;
  appendAggRow(buf, true, row);
  // Tries each proper prefix of a valid row, from the empty string to one byte short. A typed row
  // has no point at which it could end early and still pass for complete.
  for (size_t cut = 0; cut < buf.size(); ++cut) {
    reader r(std::string_view(buf).substr(0, cut));
    auto got = readAggRow(r, 1, 1, true);
    ASSERT_FALSE(got.has_value()) << cut;
    EXPECT_TRUE(base::Is(got.error(), ErrShortFrame));
  }
  std::string bad = buf;
  // The first byte of a typed row is the kind tag of its first group value. The rest of the row
  // stays valid, so the tag alone causes the refusal.
  bad[0] = 7;  // no kind has tag 7
  reader r(bad);
  auto got = readAggRow(r, 1, 1, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrShortFrame));
  // Counts the frame cannot hold are refused before anything is sized.
  reader small(buf);
  // The row asks for 2^40 values from a buffer of a few bytes. If the count were used to reserve
  // space before being compared with what remains, this call would try to allocate it.
  EXPECT_FALSE(readAggRow(small, 1, size_t{1} << 40, false).has_value());
}

// ---- client request shapes ----

struct sent {
  // Stays 0, with an empty payload, if what the client sent was shorter than a request head.
  uint8_t code = 0;
  std::string payload;
  // Holds the error of the call. A call that succeeded leaves it in its default, successful state,
  // which the tests treat as a failure.
  base::Status result;
};

// Runs call against a scripted peer advertising features (none: no list)
// that answers the request with a bad request.
template <typename F>
sent shapeOf(std::optional<std::vector<Feature>> features, F call) {
  // Without a feature list no session attributes are set at all, which differs from a peer that
  // advertises an empty list.
  std::vector<Client::Option> opts;
  if (features) opts.push_back(Client::WithPeerSessionAttrs(sessionAttrsFor(*features)));
  testing::FakeClient fc(std::move(opts));
  // The call waits for its answer, so it runs on another thread while this one plays the peer.
  // Capturing fc by reference is sound because get() below waits for the call before fc goes out
  // of scope.
  auto fut = std::async(std::launch::async, [&] { return call(fc.c); });
  sent out;
  std::string f = fc.conn->next();
  if (f.size() >= kReqHeadLen) {
    // The operation code is the byte at offset 8 of the request head, and the payload starts after
    // kReqHeadLen bytes.
    out.code = static_cast<uint8_t>(f[8]);
    out.payload = f.substr(kReqHeadLen);
    // The answer has to repeat the id of the request for the client to match the two. A bad
    // request ends the call and also triggers the error mapping that the tests examine.
    fc.conn->push(resp(testing::idOf(f), kStatusBadRequest));
  }
  auto res = fut.get();
  // The value type differs from call to call, so just the error is kept. This lets one helper
  // serve aggregates and inserts alike.
  if (!res) out.result = std::unexpected(res.error());
  (void)fc.c->Close();
  return out;
}

const std::vector<Feature> kAll = ServerFeatures();
// Copies the full list minus one name, keeping the order. A name that is not in the list removes
// nothing and yields the full list again.
std::vector<Feature> without(std::string_view f) {
  std::vector<Feature> out;
  for (const auto& x : kAll)
    if (x != f) out.push_back(x);
  return out;
}

// Two things are checked for each shape: which operation the client sends, and which error it
// makes of a bad request. The error has to match both the specific sentinel and ErrBadRequest, so
// callers may test for either.
TEST(AggClient, PicksTheLeastDemandingShapeAndMapsABadRequest) {
  const auto count = agg(collections::AggCount, "*");
  const auto sum = agg(collections::AggSum, "Mem");
  const auto distinct = agg(collections::AggCountDistinct, "Owner");
  const auto user = agg(collections::AggUser, "Mem", "", "myagg");
  const auto withExpr = agg(collections::AggSum, "", "", "", "Mem * 2");
  const GroupCol owner{"Owner", 0, ""};
  const GroupCol bucket{"T", 60, ""};
  // A group by expression leaves the attribute name empty and puts its text in the third field.
  // The second field is the bucket width, as with the 60 just above.
  const GroupCol byExpr{"", 0, "Owner + \"x\""};
  using Fn = std::function<base::Result<AggRowList>(const std::shared_ptr<Client>&)>;
  auto table = [](std::vector<std::string> attrs, std::vector<AggSpec> aggs) -> Fn {
    // The copy capture is needed: the returned function runs later, inside the loop, when the
    // parameters of this helper no longer exist.
    return [=](const std::shared_ptr<Client>& c) { return AggregateTable(c, ctxBG(), "jobs", "", attrs, aggs); };
  };
  auto bucketed = [](std::vector<GroupCol> groups, std::vector<AggSpec> aggs) -> Fn {
    return [=](const std::shared_ptr<Client>& c) {
      return AggregateBucketedTable(c, ctxBG(), "jobs", "", groups, aggs);
    };
  };
  auto archive = [](std::vector<GroupCol> groups, std::vector<AggSpec> aggs) -> Fn {
    return [=](const std::shared_ptr<Client>& c) {
      return ArchiveAggregateBucketed(c, ctxBG(), "hist", "", groups, aggs);
    };
  };
  // The statistics pointer is null on purpose. The expected operations show that calling this
  // function is what asks for statistics, not handing it a place to store them.
  auto archiveStats = [](std::vector<GroupCol> groups, std::vector<AggSpec> aggs) -> Fn {
    return [=](const std::shared_ptr<Client>& c) {
      return ArchiveAggregateStats(c, ctxBG(), "hist", "", nullptr, groups, aggs);
    };
  };
  // With typed groups on offer, plain requests go to the typed operations. Taking the feature away
  // brings the narrower shapes into view, which is why most cases use this list.
  const auto noTyped = without("typedgroups");
  struct tc {
    const char* name;
    // nullopt stands for a peer that advertises no list, and then the client chooses the same
    // plain operation as for a list without typed groups.
    std::optional<std::vector<Feature>> features;
    Fn call;
    op want;
    // Points at the sentinel rather than copying it, and base::Is compares the returned error
    // against it.
    const base::Error* mapped;
  } cases[] = {
      // Typed groups widen the request, but nothing in it is a user aggregate.
      {"count and sum, typed groups", kAll, table({"Owner"}, {count, sum}), op::AggregateTyped,
       &ErrAggFilterUnsupported},
      {"count and sum, no feature list", std::nullopt, table({"Owner"}, {count, sum}), op::Aggregate, &ErrAggBadRequest},
      {"count and sum, no typed groups", noTyped, table({"Owner"}, {count, sum}), op::Aggregate, &ErrAggBadRequest},
      {"count distinct", noTyped, table({"Owner"}, {distinct}), op::AggregateFiltered, &ErrAggFilterUnsupported},
      {"user aggregate", noTyped, table({}, {user}), op::AggregateNamed, &ErrNamedAggUnsupported},
      {"expression argument", kAll, table({"Owner"}, {withExpr}), op::AggregateExpr, &ErrAggExprUnsupported},
      {"bucketed count", noTyped, bucketed({bucket}, {count}), op::AggregateBucketed, &ErrBucketedAggUnsupported},
      {"bucketed filter", noTyped, bucketed({owner}, {agg(collections::AggCount, "*", "x > 1")}),
       op::AggregateFiltered, &ErrAggFilterUnsupported},
      {"group expression", kAll, bucketed({byExpr}, {count}), op::AggregateGroupExpr, &ErrGroupExprUnsupported},
      {"archive count", noTyped, archive({owner}, {count}), op::ArchiveAggregate, &ErrArchiveAggUnsupported},
      {"archive bucket", noTyped, archive({bucket}, {count}), op::ArchiveAggregateFiltered, &ErrArchiveAggUnsupported},
      {"archive typed", kAll, archive({bucket}, {count}), op::ArchiveAggregateTyped, &ErrArchiveAggUnsupported},
      {"archive user aggregate", noTyped, archive({owner}, {user}), op::ArchiveAggregateNamed,
       &ErrNamedAggUnsupported},
      {"archive group expression", kAll, archive({byExpr}, {count}), op::ArchiveAggregateGroupExpr,
       &ErrGroupExprUnsupported},
      {"archive statistics", noTyped, archiveStats({owner}, {count}), op::ArchiveAggregateStats,
       &ErrArchiveAggUnsupported},
      {"archive statistics, user aggregate", noTyped, archiveStats({owner}, {user}), op::ArchiveAggregateNamed,
       &ErrNamedAggUnsupported},
  };
  // Each case gets its own FakeClient through shapeOf, so neither features nor ids carry over from
  // one to the next.
  for (const auto& c : cases) {
    sent s = shapeOf(c.features, c.call);
    EXPECT_EQ(s.code, static_cast<uint8_t>(c.want)) << c.name;
    ASSERT_FALSE(s.result.has_value()) << c.name;
    EXPECT_TRUE(base::Is(s.result.error(), *c.mapped)) << c.name << ": " << s.result.error().message();
    EXPECT_TRUE(base::Is(s.result.error(), ErrBadRequest)) << c.name;
  }
}

// Compares bytes rather than decoding them, so that a change made to encoder and decoder together
// still shows up as a change of the protocol.
TEST(AggClient, PayloadLayouts) {
  const auto count = agg(collections::AggCount, "*");
  // Operation 15: bare attribute names, width 0.
  sent s = shapeOf(std::nullopt, [&](const std::shared_ptr<Client>& c) {
    return AggregateTable(c, ctxBG(), "jobs", "true", {"Owner"}, {count});
  });
  std::string want = testing::texts({"jobs", "true"});
  // The number of group names, written before the names themselves. This shape has no room for
  // bucket widths or expressions.
  putU32(want, 1);
  putStr(want, "Owner");
  putAggSpecs(want, {count}, 0);
  EXPECT_EQ(s.payload, want);
  // Operation 79 with the statistics byte 0; 75 with the byte 1.
  s = shapeOf(kAll, [&](const std::shared_ptr<Client>& c) {
    return ArchiveAggregateBucketed(c, ctxBG(), "hist", "", {GroupCol{"T", 60, ""}}, {count});
  });
  // back() on an empty string is undefined, so the test has to stop here if nothing was sent.
  ASSERT_FALSE(s.payload.empty());
  EXPECT_EQ(s.payload.back(), '\0');
  // Without typed groups the user aggregate needs the named shape, which has no separate
  // statistics operation. The wish for statistics therefore travels as the last byte of the
  // payload.
  s = shapeOf(without("typedgroups"), [&](const std::shared_ptr<Client>& c) {
    return ArchiveAggregateStats(c, ctxBG(), "hist", "", nullptr, {GroupCol{"Owner", 0, ""}},
                                 {agg(collections::AggUser, "Mem", "", "myagg")});
  });
  ASSERT_FALSE(s.payload.empty());
  EXPECT_EQ(s.payload.back(), '\1');
}

// The calls run on the test's own thread with nobody answering. A request that did go out would
// leave the call waiting, so these refusals have to come from the client itself.
TEST(AggClient, RefusesLocallyWhatTheServerLacks) {
  testing::FakeClient fc({Client::WithPeerSessionAttrs(sessionAttrsFor(without("quantiles")))});
  auto list = AggregateTable(fc.c, ctxBG(), "jobs", "", {}, {agg(collections::AggList, "Owner")});
  ASSERT_FALSE(list.has_value());
  // The list aggregate is refused whatever the peer offers, as the second client without a feature
  // list shows further down. The median depends on the "quantiles" feature that was left out.
  EXPECT_TRUE(base::Is(list.error(), collections::ErrListUnbounded)) << list.error().message();
  EXPECT_TRUE(list.error().message().ends_with(": over a single table"));
  auto unnamed = AggregateTable(fc.c, ctxBG(), "jobs", "", {}, {agg(collections::AggUser, "Mem")});
  // A user aggregate without a name is caught here before the server's codec would answer it with
  // a plain bad request.
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().message(), "dbrpc: a user-defined aggregate over \"Mem\" names no aggregate");
  auto median = AggregateTable(fc.c, ctxBG(), "jobs", "", {}, {agg(collections::AggMedian, "Mem")});
  ASSERT_FALSE(median.has_value());
  EXPECT_TRUE(base::Is(median.error(), ErrQuantilesUnsupported));
  EXPECT_EQ(median.error().message(), std::string(ErrQuantilesUnsupported.message()) +
                                          ": the server advertised its features and this was not among them");
  testing::FakeClient none;
  auto list2 = AggregateBucketedTable(none.c, ctxBG(), "jobs", "", {}, {agg(collections::AggList, "Owner")});
  EXPECT_FALSE(list2.has_value());
  // Zero bytes written on both connections confirms that nothing was sent for the refused calls.
  EXPECT_TRUE(fc.conn->written() == 0u);
  EXPECT_TRUE(none.conn->written() == 0u);
}

// ---- served ----

// A server of the analytic operations over in-memory tables, and a catalogue
// directory with the archive table "history".
struct AggServer {
  // Declared first and so destroyed last: the directory outlives the catalogue that keeps its
  // files there.
  base::TempDir root;
  std::shared_ptr<db::Catalog> dbcat;
  std::shared_ptr<db::ArchiveTable> history;
  std::shared_ptr<DBCatalog> cat;
  std::shared_ptr<Server> server;
  // Filled by connectTo and joined in the destructor.
  std::vector<std::thread> serving;
  // Filled by the QueryLog callback of the connections made with connect. Tests that look for an
  // entry have to poll, because it may arrive after the client has its answer.
  std::vector<QueryLog> logged;
  std::mutex logMu;  // guards logged

  // The data is small enough to work out by hand. The jobs are alice with Mem 1 on n1, alice with
  // Mem 3 on n2, and bob with Mem 10 on n1. One job and one history record carry the private
  // attribute ClaimId, so a leak or a missing redaction can be seen.
  AggServer() {
    db::CatalogConfig cfg;
    cfg.Dir = root.Join("db");
    auto opened = db::Catalog::OpenCatalogConfig(std::move(cfg));
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    dbcat = std::move(*opened);
    auto jobs = *dbcat->CreateTable("jobs");
    // Gives the jobs the keys j0, j1 and j2 in the order of the texts.
    int i = 0;
    for (const char* text : {"[ Owner = \"alice\"; Mem = 1; ClaimId = \"a\"; Host = \"n1\" ]",
                             "[ Owner = \"alice\"; Mem = 3; Host = \"n2\" ]",
                             "[ Owner = \"bob\"; Mem = 10; Tags = { 1, 2 }; Host = \"n1\" ]"}) {
      EXPECT_TRUE(jobs->Put("j" + std::to_string(i++), *parser::ParseRovel(text)).has_value());
    }
    auto machines = *dbcat->CreateTable("machines");
    EXPECT_TRUE(machines->Put("m0", *parser::ParseRovel("[ Name = \"n1\"; Cpus = 4; Site = \"s1\" ]")).has_value());
    EXPECT_TRUE(machines->Put("m1", *parser::ParseRovel("[ Name = \"n2\"; Cpus = 8; Site = \"s2\" ]")).has_value());
    auto sites = *dbcat->CreateTable("sites");
    // Site s2 is left without a record on purpose, so a chain of inner joins loses the job that
    // runs on n2.
    EXPECT_TRUE(sites->Put("s1", *parser::ParseRovel("[ Site = \"s1\"; Region = \"east\" ]")).has_value());
    history = *dbcat->CreateArchiveTable("history", {});
    for (const char* text : {"[ Owner = \"alice\"; Cpus = 1 ]", "[ Owner = \"bob\"; Cpus = 4 ]",
                             "[ Owner = \"carol\"; Cpus = 8; ClaimId = \"t\" ]"}) {
      // Cpus are 1, 4 and 8, which is where the archive sum of 13 comes from.
      EXPECT_TRUE(history->Append(*parser::ParseRovel(text)).has_value());
    }
    cat = std::make_shared<DBCatalog>(dbcat);
    // Operations are tried in this order: reads first, then analytics, then transactions.
    // AnalyticsOps passes what it does not serve to TxnOps, so the same connection can also
    // create, append and rotate.
    auto ops = std::make_shared<ReadOps>(cat, std::make_shared<AnalyticsOps>(cat, std::make_shared<TxnOps>(cat)));
    server = Server::New(cat, ops);
    server->CloseGrace = std::chrono::milliseconds(400);
  }
  // The order matters. Closing the server lets the serving threads finish, joining them ends the
  // use of logged and logMu, and after that the catalogue can be closed with no thread still
  // reading from it.
  ~AggServer() {
    server->Close();
    for (auto& t : serving) t.join();
    (void)dbcat->Close();
  }
  // Connections are unprivileged unless asked otherwise, so a test that expects private attributes
  // has to pass true.
  std::shared_ptr<Client> connect(bool includePrivate = false) {
    ServeOptions opts;
    opts.IncludePrivate = includePrivate;
    // Captures this, so the AggServer has to outlive the serving threads. The destructor sees to
    // that by joining them.
    opts.QueryLog = [this](const QueryLog& l) {
      std::lock_guard lock(logMu);
      logged.push_back(l);
    };
    return testing::connectTo(server, serving, std::move(opts));
  }
};

// Indexes the rows by the text of their first group column, so tests need not rely on row order.
// Rows without groups go under the empty key. With more than one column, rows that share the first
// would overwrite each other, hence the use with at most one.
std::map<std::string, std::vector<std::string>> byGroup(const AggRowList& rows) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& r : rows) out[r.Group.empty() ? "" : r.Group[0]] = r.Values;
  return out;
}

TEST(AggServed, TableViewAndArchiveAggregates) {
  AggServer s;
  auto c = s.connect();
  // For alice the Mem values 1 and 3 give count 2, sum 4 and median 2. Bob's single 10 gives 1, 10
  // and 10.
  const std::vector<AggSpec> aggs = {agg(collections::AggCount, "*"), agg(collections::AggSum, "Mem"),
                                     agg(collections::AggMedian, "Mem")};
  auto rows = AggregateTable(c, ctxBG(), "jobs", "", {"Owner"}, aggs);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  using M = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(byGroup(*rows), (M{{"\"alice\"", {"2", "4", "2"}}, {"\"bob\"", {"1", "10", "10"}}}));
  ASSERT_FALSE(rows->empty());
  // The key is also delivered as a typed value: the text is the quoted "alice", the value is a
  // string.
  EXPECT_TRUE((*rows)[0].GroupValues[0].IsString());

  auto plain = AggregateTable(c, ctxBG(), "jobs", "Mem > 1", {"Owner"}, {agg(collections::AggCount, "*")});
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  // The constraint drops alice's job with Mem 1 and keeps 3 and 10, leaving one row for each
  // owner.
  EXPECT_EQ(byGroup(*plain), (M{{"\"alice\"", {"1"}}, {"\"bob\"", {"1"}}}));

  // A list-valued group travels as its text and is read back as a list.
  auto tags = AggregateBucketedTable(c, ctxBG(), "jobs", "Owner == \"bob\"", {GroupCol{"Tags", 0, ""}},
                                     {agg(collections::AggCount, "*")});
  ASSERT_TRUE(tags.has_value()) << tags.error().message();
  ASSERT_EQ(tags->size(), 1u);
  EXPECT_TRUE((*tags)[0].GroupValues[0].IsList()) << (*tags)[0].Group[0];

  // An archive table's name: the archive's own engine call, logged as such.
  auto arch = AggregateTable(c, ctxBG(), "history", "", {}, {agg(collections::AggSum, "Cpus")});
  ASSERT_TRUE(arch.has_value()) << arch.error().message();
  ASSERT_EQ(arch->size(), 1u);
  EXPECT_EQ((*arch)[0].Values, std::vector<std::string>{"13"});
  // The entry is handed over once the stream's last frame is out.
  std::optional<QueryLog> entry;
  // Polls for up to two minutes with 5 ms pauses. The long limit costs nothing in the normal case
  // and keeps a slow machine from failing the test.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       !entry && std::chrono::steady_clock::now() < until;) {
    {
      // The lock is released before the sleep, so the callback can add the awaited entry in the
      // meantime.
      std::lock_guard lock(s.logMu);
      for (const auto& l : s.logged)
        if (l.Table == "history") entry = l;
    }
    if (!entry) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Op, "ArchiveAggregate");
  // The sum without groups makes one row, whatever number of records was read for it.
  EXPECT_EQ(entry->Rows, 1);

  auto none = AggregateTable(c, ctxBG(), "nosuch", "", {}, {agg(collections::AggCount, "*")});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "dbrpc: no such table: nosuch");

  auto unknown = AggregateTable(c, ctxBG(), "jobs", "", {}, {agg(collections::AggUser, "Mem", "", "nosuchagg")});
  ASSERT_FALSE(unknown.has_value());
  // The kind of the error survives the trip: the client can recognise ErrNoSuchAggregate and does
  // not have to compare texts.
  EXPECT_TRUE(base::Is(unknown.error(), ErrNoSuchAggregate)) << unknown.error().message();
}

// A table aggregate sends its scan counters only when the request ends in the
// byte that asks for them; the rows are the same either way.
TEST(AggServed, TableAggregatesSendScanCountersWhenAsked) {
  AggServer s;
  auto c = s.connect();
  using M = std::map<std::string, std::vector<std::string>>;
  struct Case {
    const char* name;
    // Called twice per case, first with null pointers, which asks for no counters, then with real
    // ones. The bool reports whether the server sent the counters.
    std::function<base::Result<AggRowList>(collections::ScanStats*, bool*)> call;
    M want;
    // The number of records passing the constraint, not the number of groups: "Mem > 1" lets 2 of
    // the 3 jobs through, and an empty constraint lets through 3.
    int64_t matched;
  };
  const Case cases[] = {
      {"plain groups",
       [&](collections::ScanStats* st, bool* came) {
         return AggregateTable(c, ctxBG(), "jobs", "Mem > 1", {"Owner"}, {agg(collections::AggCount, "*")}, nullptr,
                               st, came);
       },
       M{{"\"alice\"", {"1"}}, {"\"bob\"", {"1"}}}, 2},
      {"a distribution goes the expression way",
       [&](collections::ScanStats* st, bool* came) {
         return AggregateTable(c, ctxBG(), "jobs", "", {"Owner"}, {agg(collections::AggMedian, "Mem")}, nullptr, st,
                               came);
       },
       M{{"\"alice\"", {"2"}}, {"\"bob\"", {"10"}}}, 3},
      {"bucketed groups",
       [&](collections::ScanStats* st, bool* came) {
         return AggregateBucketedTable(c, ctxBG(), "jobs", "", {GroupCol{"Owner", 0, ""}},
                                       {agg(collections::AggSum, "Mem")}, nullptr, st, came);
       },
       M{{"\"alice\"", {"4"}}, {"\"bob\"", {"10"}}}, 3},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto bare = t.call(nullptr, nullptr);
    ASSERT_TRUE(bare.has_value()) << bare.error().message();
    EXPECT_EQ(byGroup(*bare), t.want);
    collections::ScanStats stats;
    bool came = false;
    auto counted = t.call(&stats, &came);
    ASSERT_TRUE(counted.has_value()) << counted.error().message();
    EXPECT_EQ(byGroup(*counted), t.want);
    EXPECT_TRUE(came);
    EXPECT_EQ(stats.RowsMatched, t.matched);
    // A matched record may be counted as visited or as decided from columns, depending on how the
    // scan ran. The test therefore bounds the sum of both and leaves the split open.
    EXPECT_GE(stats.RecordsVisited + stats.RecordsColumnDecided, t.matched);
  }
  // Sends the request by hand to see the frames themselves. No groups and one count give one row,
  // and the extra byte at the end is the sole difference between the two requests.
  auto raw = [&](bool ask) {
    return testing::rawStream(c, op::AggregateTyped, [ask](std::string& b) {
      putStr(b, "jobs");
      putStr(b, "");
      putU32(b, 0);
      putAggSpecs(b, {agg(collections::AggCount, "*")}, 2);
      if (ask) putU8(b, 1);
    });
  };
  EXPECT_EQ(raw(false).status, (std::vector<int32_t>{kStatusItem}));
  EXPECT_EQ(raw(true).status, (std::vector<int32_t>{kStatusItem, kStatusScanStats}));
}

// The rows of an aggregate are all in hand before the first leaves: they are
// written corked, so that they leave together rather than one write each, and
// the stream's end comes after the cork.
TEST(AggServed, RowsLeaveCorkedAndTheEndAfterThem) {
  AggServer s;
  // Called directly, with no server or connection between, so the cork and the frames can be
  // watched. The next operations may be null because the two requests here are served by
  // AnalyticsOps itself.
  AnalyticsOps ops(s.cat, nullptr);
  struct Case {
    const char* name;
    op code;
    const char* table;
  };
  for (const Case& t : {Case{"table", op::AggregateTyped, "jobs"}, Case{"archive", op::ArchiveAggregateTyped,
                                                                         "history"}}) {
    SCOPED_TRACE(t.name);
    std::string payload;
    putStr(payload, t.table);
    putStr(payload, "");
    putU32(payload, 1);
    putStr(payload, "Owner");
    putU64(payload, 0);  // no bucket width
    putAggSpecs(payload, {agg(collections::AggCount, "*")}, 2);
    // The archive shape demands its statistics byte, and 0 asks for none. The table shape may end
    // without one, as it does here.
    if (t.code == op::ArchiveAggregateTyped) putU8(payload, 0);
    bool corked = false;
    // Pairs the two at the moment of writing. Looking at the cork after the call could not tell
    // which frames went out under it.
    std::vector<std::pair<int32_t, bool>> seen;  // each frame's status, and whether it was corked
    const std::function<void(bool)> cork = [&](bool on) { corked = on; };
    Request r;
    r.ctx = ctxBG();
    r.id = 9;
    r.code = static_cast<uint8_t>(t.code);
    // The reader looks into payload, so the string has to live until streamed returns.
    r.payload = reader(payload);
    r.cork = &cork;
    ops.streamed(r, [&](std::string f) {
      auto h = respHeader(f);
      ASSERT_TRUE(h.has_value());
      seen.emplace_back(h->status, corked);
    });
    // The jobs have two owners, which makes two rows and the end. The history has three, which
    // makes four frames.
    ASSERT_GE(seen.size(), 3u);  // at least two groups and the end
    // Stops before the last frame, which is the end of the stream and not a row. Adding to i
    // instead of subtracting from size() also avoids wrapping on an empty vector.
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
      EXPECT_EQ(seen[i], std::make_pair(kStatusItem, true)) << i;
    }
    EXPECT_EQ(seen.back().first, kStatusEnd);
    EXPECT_FALSE(corked);
  }
}

// Sends one request for each place where an attribute can be named: constraint, group column,
// group expression, argument, expression argument and filter. Dynamic references such as
// eval(Owner) are refused as well, since the attribute they reach is not visible in the text.
TEST(AggServed, PrivateAttributeRulesOfAnUnprivilegedConnection) {
  AggServer s;
  auto c = s.connect(false);
  struct tc {
    const char* name;
    std::string where;
    std::vector<GroupCol> groups;
    std::vector<AggSpec> aggs;
    std::string want;  // empty: served
  } cases[] = {
      {"count of every row", "", {}, {agg(collections::AggCount, "*")}, ""},
      {"private constraint", "ClaimId == \"a\"", {}, {agg(collections::AggCount, "*")},
       "dbrpc: cannot reference private attribute ClaimId in a constraint"},
      {"private group", "", {GroupCol{"ClaimId", 0, ""}}, {agg(collections::AggCount, "*")},
       "dbrpc: cannot group by private attribute ClaimId"},
      {"private group expression", "", {GroupCol{"", 0, "ClaimId + \"x\""}}, {agg(collections::AggCount, "*")},
       "dbrpc: cannot group by private attribute ClaimId"},
      {"dynamic group expression", "", {GroupCol{"", 0, "eval(Owner)"}}, {agg(collections::AggCount, "*")},
       "dbrpc: cannot use a dynamic attribute reference in a group expression"},
      {"private argument", "", {}, {agg(collections::AggCountDistinct, "ClaimId")},
       "dbrpc: cannot aggregate private attribute ClaimId"},
      {"private expression argument", "", {}, {agg(collections::AggMax, "", "", "", "size(ClaimId)")},
       "dbrpc: cannot aggregate private attribute ClaimId"},
      {"count of every row keeps its filter checked", "", {}, {agg(collections::AggCount, "*", "ClaimId == \"a\"")},
       "dbrpc: cannot filter on private attribute ClaimId"},
      {"dynamic filter", "", {}, {agg(collections::AggCount, "*", "eval(Owner) == 1")},
       "dbrpc: cannot use a dynamic attribute reference in a filter"},
  };
  for (const auto& t : cases) {
    auto rows = AggregateBucketedTable(c, ctxBG(), "jobs", t.where, t.groups, t.aggs);
    // The "*" of a plain count names no attribute, so this request passes. The case with a private
    // filter on the same count shows that the exemption does not extend to the filter.
    if (t.want.empty()) {
      EXPECT_TRUE(rows.has_value()) << t.name << ": " << rows.error().message();
      continue;
    }
    ASSERT_FALSE(rows.has_value()) << t.name;
    EXPECT_EQ(rows.error().message(), t.want) << t.name;
  }
  // With the right, the same requests are served.
  auto priv = s.connect(true);
  // Grouping by ClaimId is the request repeated here. It was refused above, so its success comes
  // from the connection's right.
  auto rows = AggregateBucketedTable(priv, ctxBG(), "jobs", "", {GroupCol{"ClaimId", 0, ""}},
                                     {agg(collections::AggCount, "*")});
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
}

TEST(AggServed, ArchiveOperations) {
  AggServer s;
  auto c = s.connect();
  auto names = ArchiveTables(c, ctxBG());
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_EQ(*names, std::vector<std::string>{"history"});

  // A limit of 0 means no limit: the three records come back.
  auto all = ArchiveQuery(c, ctxBG(), "history", "", 0);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->size(), 3u);
  // Carol's record holds a ClaimId, so this loop would catch a scan that was not redacted.
  for (const auto& t : *all) EXPECT_EQ(t.find("ClaimId"), std::string::npos) << t;
  auto two = ArchiveQuery(c, ctxBG(), "history", "Cpus > 0", 2);
  ASSERT_TRUE(two.has_value()) << two.error().message();
  // Three records satisfy "Cpus > 0", so the 2 comes from the limit.
  EXPECT_EQ(two->size(), 2u);
  auto refused = ArchiveQuery(c, ctxBG(), "history", "ClaimId == \"t\"", 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "dbrpc: cannot reference private attribute ClaimId in a constraint");
  // The constraint picks carol's record, the one in the archive with a private attribute.
  auto priv = ArchiveQuery(s.connect(true), ctxBG(), "history", "Cpus == 8", 0);
  ASSERT_TRUE(priv.has_value()) << priv.error().message();
  ASSERT_EQ(priv->size(), 1u);
  EXPECT_NE((*priv)[0].find("ClaimId"), std::string::npos);

  // Appending takes the record as lines of "name = value", without the brackets used elsewhere.
  // Dave's record counts in the aggregates below.
  EXPECT_TRUE(ArchiveAppend(c, ctxBG(), "history", "Owner = \"dave\"\nCpus = 2\n").has_value());
  // A table of that name exists, but archive operations look among the archives and report it as
  // missing there.
  auto appendTable = ArchiveAppend(c, ctxBG(), "jobs", "Owner = \"x\"\n");
  ASSERT_FALSE(appendTable.has_value());
  EXPECT_EQ(appendTable.error().message(), "dbrpc: no such archive: jobs");
  auto rotated = ArchiveRotate(c, ctxBG(), "history");
  ASSERT_TRUE(rotated.has_value()) << rotated.error().message();
  EXPECT_EQ(*rotated, 0);
  // Creating an archive that already exists succeeds and keeps its records, as the four groups
  // below show.
  EXPECT_TRUE(CreateArchiveTable(c, ctxBG(), "history", {}).has_value());

  using M = std::map<std::string, std::vector<std::string>>;
  auto rows = ArchiveAggregate(c, ctxBG(), "history", "", {"Owner"}, {agg(collections::AggSum, "Cpus")});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(byGroup(*rows), (M{{"\"alice\"", {"1"}}, {"\"bob\"", {"4"}}, {"\"carol\"", {"8"}}, {"\"dave\"", {"2"}}}));
  collections::ScanStats stats;
  auto counted = ArchiveAggregateStats(c, ctxBG(), "history", "Cpus > 1", &stats, {}, {agg(collections::AggCount, "*")});
  ASSERT_TRUE(counted.has_value()) << counted.error().message();
  ASSERT_EQ(counted->size(), 1u);
  // Bob with 4, carol with 8 and dave with 2 pass "Cpus > 1", and alice with 1 does not.
  EXPECT_EQ((*counted)[0].Values, std::vector<std::string>{"3"});
  EXPECT_EQ(stats.RowsMatched, 3);
  auto noArchive = ArchiveAggregate(c, ctxBG(), "jobs", "", {}, {agg(collections::AggCount, "*")});
  ASSERT_FALSE(noArchive.has_value());
  EXPECT_EQ(noArchive.error().message(), "dbrpc: no such archive: jobs");
  auto priv2 = ArchiveAggregate(c, ctxBG(), "history", "", {"ClaimId"}, {agg(collections::AggCount, "*")});
  ASSERT_FALSE(priv2.has_value());
  EXPECT_EQ(priv2.error().message(), "dbrpc: cannot group by private attribute ClaimId");
}

TEST(AggServed, StatisticsFrameIsEightyBytesAndMalformedRequestsAreBadRequests) {
  AggServer s;
  auto c = s.connect();
  auto f = testing::rawStream(c, op::ArchiveAggregateStats, [](std::string& b) {
    putStr(b, "history");
    putStr(b, "");
    putU32(b, 0);
    putAggSpecs(b, {agg(collections::AggCount, "*")}, 1);
  });
  ASSERT_EQ(f.status, (std::vector<int32_t>{kStatusItem, kStatusScanStats}));  // the end frame closes the stream
  EXPECT_TRUE(f.end.has_value());
  // rawStream gives the body without its response head, so the head's length is added back to get
  // the size of the frame.
  EXPECT_EQ(f.body[1].size() + kRespHeadLen, 80u);
  // The archive operations are given the name of a table on purpose. The answer is still a bad
  // request and not "no such archive", so the payload is judged before the name is looked up.
  for (op o : {op::Aggregate, op::AggregateExpr, op::ArchiveAggregate, op::ArchiveAggregateTyped}) {
    auto tooMany = testing::rawStream(c, o, [](std::string& b) {
      putStr(b, "jobs");
      putStr(b, "");
      putU32(b, 1025);
    });
    EXPECT_EQ(tooMany.status.front(), kStatusBadRequest) << String(o);
    // Promises one group, gives its name and stops. The aggregate list, which none of the shapes
    // can do without, is missing.
    auto cut = testing::rawStream(c, o, [](std::string& b) {
      putStr(b, "jobs");
      putStr(b, "");
      putU32(b, 1);
      putStr(b, "Owner");
    });
    EXPECT_EQ(cut.status.front(), kStatusBadRequest) << String(o);
  }
  // The statistics byte of the wider archive shapes is part of the payload.
  auto noByte = testing::rawStream(c, op::ArchiveAggregateNamed, [](std::string& b) {
    putStr(b, "history");
    putStr(b, "");
    putU32(b, 0);
    putAggSpecs(b, {agg(collections::AggCount, "*")}, 2);
  });
  // The table operation AggregateTyped accepts a request without this byte, as the scan counter
  // test shows. For the archive shapes, leaving it out makes the payload malformed.
  EXPECT_EQ(noByte.status.front(), kStatusBadRequest);
}

// A reader that notes how each projected scan was asked for.
class notingReader final : public TableReader {
 public:
  // Borrows the inner reader, so the table it belongs to has to live longer than this object.
  explicit notingReader(TableReader* inner) : in_(inner) {}
  // One entry for each QueryProject call, in order. Tests use the last one to learn how the latest
  // scan was made.
  std::vector<bool> redacted;
  std::vector<std::string> sealedNames;  // what SealedAttrNames claims
  std::vector<std::string> SealedAttrNames() override { return sealedNames; }
  base::Result<RecordSeq> Query(std::string_view c, bool r) override { return in_->Query(c, r); }
  base::Result<RecordSeq> QueryAsOf(std::string_view c, std::chrono::system_clock::time_point t, bool r) override {
    return in_->QueryAsOf(c, t, r);
  }
  base::Result<KeySeq> KeysWhere(std::string_view c, bool r) override { return in_->KeysWhere(c, r); }
  std::vector<std::shared_ptr<Rovel>> MatchSorted(const std::shared_ptr<Rovel>& q, int64_t l, bool r) override {
    return in_->MatchSorted(q, l, r);
  }
  base::Result<OrderedSeq> Ordered(int v, std::string_view p, bool r) override { return in_->Ordered(v, p, r); }
  // Answers true whatever the inner reader would say, so a plain in-memory table passes for a
  // store that encrypts.
  bool SealsAtRest() override { return true; }
  base::Result<RawSeq> QueryRaw(std::string_view c, bool r, collections::ScanStats* s) override {
    return in_->QueryRaw(c, r, s);
  }
  base::Result<RawSeq> QueryRawProject(std::string_view c, const std::vector<std::string>& n, bool refs, bool r,
                                       collections::ScanStats* s) override {
    return in_->QueryRawProject(c, n, refs, r, s);
  }
  // The call by which an aggregate reads a view's sealed archive, and so the one that notes its
  // redaction flag. The other reads are passed on unrecorded.
  base::Result<ValueRowSeq> QueryProject(std::string_view c, const std::vector<std::string>& n, bool r,
                                         collections::ScanStats* s) override {
    redacted.push_back(r);
    return in_->QueryProject(c, n, r, s);
  }
  base::Result<collections::WatchSeq> Watch(base::ContextPtr ctx, std::string_view cur, bool r) override {
    return in_->Watch(std::move(ctx), cur, r);
  }

 private:
  TableReader* in_;
};

class sealedViewCatalog final : public Catalog, public ViewSealer {
 public:
  // The map has to contain "sealed" already, because the table is dereferenced here. The noting
  // reader borrows that table's reader, and holding the map in m_ keeps it available.
  explicit sealedViewCatalog(std::shared_ptr<MapCatalog> m) : m_(std::move(m)) {
    sealed = std::make_shared<notingReader>(m_->Table("sealed")->Reader());
  }
  // Knows no tables or archives, so the name "v" can be resolved only as a view.
  std::shared_ptr<CatalogTable> Table(std::string_view) override { return nullptr; }
  std::vector<std::string> Tables() override { return {}; }
  std::shared_ptr<CatalogArchive> ArchiveTable(std::string_view) override { return nullptr; }
  std::vector<std::string> ArchiveTables() override { return {}; }
  std::shared_ptr<CatalogTable> ViewBacking(std::string_view name) override {
    return name == "v" ? m_->Table("backing") : nullptr;
  }
  ViewSealer* viewSealer() override { return this; }
  std::shared_ptr<TableReader> SealedArchive(std::string_view view) override { return view == "v" ? sealed : nullptr; }
  // Public so that the test can read the noted flags after a request.
  std::shared_ptr<notingReader> sealed;

 private:
  std::shared_ptr<MapCatalog> m_;
};

// The view's result combines two sources: alice has 1 in the backing table and 10 in the sealed
// archive, which makes 11, and bob's 20 exists in the archive alone. A scan that skipped the
// archive would show in both groups.
TEST(AggServed, AViewWithASealedArchiveIsReadAsTheConnectionMayReadIt) {
  testing::ReadServer rs;
  rs.add("backing");
  rs.add("sealed");
  rs.put("l0", "[ Owner = \"alice\"; n = 1 ]", "backing");
  rs.put("s0", "[ Owner = \"alice\"; n = 10 ]", "sealed");
  rs.put("s1", "[ Owner = \"bob\"; n = 20 ]", "sealed");
  auto vcat = std::make_shared<sealedViewCatalog>(rs.cat);
  auto server = Server::New(vcat, std::make_shared<AnalyticsOps>(vcat, nullptr));
  server->CloseGrace = std::chrono::milliseconds(400);
  for (bool includePrivate : {false, true}) {
    ServeOptions opts;
    opts.IncludePrivate = includePrivate;
    auto c = testing::connectTo(server, rs.serving, opts);
    auto rows = AggregateTable(c, ctxBG(), "v", "", {"Owner"}, {agg(collections::AggSum, "n")});
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    using M = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(byGroup(*rows), (M{{"\"alice\"", {"11"}}, {"\"bob\"", {"20"}}}));
    ASSERT_FALSE(vcat->sealed->redacted.empty());
    // The last argument of the scan means "redact", the opposite of the connection's right, hence
    // the negation.
    EXPECT_EQ(vcat->sealed->redacted.back(), !includePrivate);
  }
  server->Close();
}

// ---- joins ----

JoinRequest jobsOnMachines() {
  JoinRequest r;
  r.Spec.Left = db::JoinSide{"jobs", "j", "", std::nullopt};
  r.Spec.Right = db::JoinSide{"machines", "m", "", std::nullopt};
  // The left side is an expression qualified with its alias, the right side a bare attribute of
  // the joined table. Each job's Host names an existing machine, so this join yields three rows:
  // two on n1 and one on n2.
  r.Spec.Equi = {{"j.Host", "Name"}};
  return r;
}

TEST(JoinServed, RowsStatisticsAndChains) {
  AggServer s;
  auto c = s.connect();
  JoinStatsReport report;
  std::vector<std::string> rows;
  auto st = JoinStats(
      c, ctxBG(),
      [&](std::string_view t) {
        rows.emplace_back(t);
        return true;
      },
      &report, jobsOnMachines());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(rows.size(), 3u);
  // The job with the ClaimId is among the three rows, so its absence from the texts comes from
  // redaction.
  for (const auto& t : rows) EXPECT_EQ(t.find("ClaimId"), std::string::npos) << t;
  EXPECT_TRUE(report.Reported);
  EXPECT_TRUE(report.Complete);
  EXPECT_EQ(report.Stats.Rows, 3);
  EXPECT_TRUE(report.Err.empty());

  // With the right the rows carry private attributes.
  auto priv = JoinRows(s.connect(true), ctxBG(), jobsOnMachines());
  ASSERT_TRUE(priv.has_value()) << priv.error().message();
  bool sawClaim = false;
  // One job out of three has a ClaimId, so the test asks for at least one row that shows it.
  for (const auto& t : *priv) sawClaim = sawClaim || t.find("ClaimId") != std::string::npos;
  EXPECT_TRUE(sawClaim);

  // A join that yields nothing still reports.
  JoinRequest none = jobsOnMachines();
  // The largest machine has 8 Cpus, so this condition removes the rows after the join has matched
  // them.
  none.Spec.Post = {"m.Cpus > 100"};
  JoinStatsReport empty;
  ASSERT_TRUE(JoinStats(c, ctxBG(), [](std::string_view) { return true; }, &empty, none).has_value());
  EXPECT_TRUE(empty.Complete);
  EXPECT_EQ(empty.Stats.Rows, 0);

  // A chain of three tables.
  JoinRequest chain;
  // A chain leaves Right empty and lists its further tables as steps. A step may refer to the
  // aliases before it: the second takes m.Site from the first.
  chain.Spec.Left = db::JoinSide{"jobs", "j", "", std::nullopt};
  chain.Spec.Steps = {db::JoinStep{db::JoinInner, db::JoinSide{"machines", "m", "", std::nullopt}, {}, {{"j.Host", "Name"}}, {}},
                      db::JoinStep{db::JoinInner, db::JoinSide{"sites", "x", "", std::nullopt}, {}, {{"m.Site", "Site"}}, {}}};
  auto chained = JoinRows(c, ctxBG(), chain);
  ASSERT_TRUE(chained.has_value()) << chained.error().message();
  EXPECT_EQ(chained->size(), 2u);  // the jobs on n1, whose site is known
  std::optional<QueryLog> entry;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       !entry && std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lock(s.logMu);
      for (const auto& l : s.logged)
        if (l.Op == "JoinChain") entry = l;
    }
    if (!entry) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(entry.has_value());
  // The log names the tables of a chain in the order they were written, joined with commas.
  EXPECT_EQ(entry->Table, "jobs,machines,sites");
  EXPECT_EQ(entry->Rows, 2);
}

// The catalog runs band joins, so the server offers "joinband" and serves them.
TEST(JoinServed, BandsAreServed) {
  AggServer s;
  auto c = s.connect();
  JoinRequest banded = jobsOnMachines();
  // The two flags say whether a bound is open. With both false the band is j.Mem <= Cpus <= j.Mem
  // + 4. For the job with Mem 3 that is 3 to 7, which misses the 8 Cpus of its machine n2.
  banded.Spec.Band = {db::JoinBand{"Cpus", "j.Mem", "j.Mem + 4", false, false}};
  auto got = JoinRows(c, ctxBG(), banded);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Only alice's job on n1 (Mem 1) meets a machine with 1 <= Cpus <= 5.
  ASSERT_EQ(got->size(), 1u);
  // Without the equality the machines are windowed by Cpus: the jobs with
  // Mem 1 and 3 meet n1 (Cpus 4), none meets n2 (8), Mem 10 meets nothing.
  JoinRequest windowed = banded;
  windowed.Spec.Equi.clear();
  auto win = JoinRows(c, ctxBG(), windowed);
  ASSERT_TRUE(win.has_value()) << win.error().message();
  EXPECT_EQ(win->size(), 2u);
}

TEST(JoinServed, PrivateAttributesInJoinTexts) {
  AggServer s;
  auto c = s.connect(false);
  struct tc {
    const char* name;
    // Changes one part of a fresh jobsOnMachines request, so each refusal has a single cause.
    std::function<void(JoinRequest&)> edit;
    std::string want;
  } cases[] = {
      {"private post filter", [](JoinRequest& r) { r.Spec.Post = {"ClaimId == \"a\""}; },
       "dbrpc: cannot reference private attribute ClaimId in a constraint"},
      {"alias-qualified private reference", [](JoinRequest& r) { r.Spec.Post = {"j.ClaimId == \"a\""}; },
       "dbrpc: cannot reference private attribute ClaimId in a join condition"},
      {"private equality key", [](JoinRequest& r) { r.Spec.Equi = {{"j.ClaimId", "Name"}}; },
       "dbrpc: cannot reference private attribute ClaimId in a join condition"},
      {"dynamic reference", [](JoinRequest& r) { r.Spec.Left.Constraint = "eval(Owner) == 1"; },
       "dbrpc: cannot use a dynamic attribute reference in a constraint: its target cannot be checked against the "
       "private-attribute rules"},
      {"private band attribute", [](JoinRequest& r) { r.Spec.Band = {db::JoinBand{"ClaimId", "1", "", false, false}}; },
       ""},
  };
  // The wording depends on how the attribute is written: a bare ClaimId is refused as part of a
  // constraint, while j.ClaimId and the equality key are refused as part of a join condition.
  for (const auto& t : cases) {
    JoinRequest r = jobsOnMachines();
    t.edit(r);
    if (t.want.empty()) {
      // Bands are refused before sending; sent anyway, the private check comes first.
      auto raw = testing::rawStream(c, op::JoinBand, [&](std::string& b) {
        // The layout byte comes before the plan and has to agree with the layout the plan is
        // written in.
        putU8(b, 2);
        appendJoinPlan(b, 2, r);
      });
      // The text comes straight from the frame, so it lacks the "dbrpc: " that the client puts in
      // front.
      EXPECT_EQ(raw.error(), "cannot reference private attribute ClaimId in a constraint") << t.name;
      continue;
    }
    auto got = JoinRows(c, ctxBG(), r);
    ASSERT_FALSE(got.has_value()) << t.name;
    EXPECT_EQ(got.error().message(), t.want) << t.name;
  }
}

// ---- primary keys and the grouped insert ----

TEST(InsertServed, PrimaryKeysAndInsertSelectTwiceWritesTheSameKeys) {
  AggServer s;
  ASSERT_TRUE(s.dbcat->CreateTable("owners").has_value());
  auto c = s.connect();
  auto none = PrimaryKey(c, ctxBG(), "owners");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  // A table without a declared key answers with an empty list, not with an error.
  EXPECT_TRUE(none->empty());
  const std::vector<GroupCol> byOwner{GroupCol{"Owner", 0, ""}};
  const std::vector<AggSpec> aggs{agg(collections::AggCount, "*"), agg(collections::AggSum, "Mem")};
  // The target names pair with the group columns first and the aggregates after them: Owner, then
  // the count as Jobs, then the sum as MemTotal.
  const std::vector<std::string> names{"Owner", "Jobs", "MemTotal"};
  // Without a primary key the table layer refuses and nothing is written.
  auto noKey = InsertSelect(c, ctxBG(), "owners", "jobs", "", byOwner, aggs, names);
  ASSERT_FALSE(noKey.has_value());
  ASSERT_TRUE(SetPrimaryKey(c, ctxBG(), "owners", {"Owner"}).has_value());
  auto key = PrimaryKey(c, ctxBG(), "owners");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, std::vector<std::string>{"Owner"});
  // The key of a written row is taken from its Owner, so the second run replaces alice and bob and
  // again reports 2 rows written.
  for (int i = 0; i < 2; ++i) {
    auto n = InsertSelect(c, ctxBG(), "owners", "jobs", "", byOwner, aggs, names);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, 2);
  }
  auto [owners, ok] = s.dbcat->Table("owners");
  ASSERT_TRUE(ok);
  int64_t count = 0;
  // The comma expression counts the record and then returns true to go on to the next.
  owners->ForEach([&](const ast::RovelPtr&) { return ++count, true; });
  EXPECT_EQ(count, 2) << "the second run wrote the same keys";
  auto rows = AggregateTable(c, ctxBG(), "owners", "Owner == \"alice\"", {}, {agg(collections::AggMax, "MemTotal")});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // Alice's Mem values 1 and 3 add up to 4. The second run did not add to the stored total.
  EXPECT_EQ((*rows)[0].Values, std::vector<std::string>{"4"});

  struct tc {
    const char* name;
    // The calls run while this table is being filled, before the loop starts. Where a call returns
    // a value, a second identical call supplies the error.
    base::Status got;
    std::string want;
  } cases[] = {
      {"key of an archive", PrimaryKey(c, ctxBG(), "history").has_value() ? base::Status{} : std::unexpected(PrimaryKey(c, ctxBG(), "history").error()),
       "dbrpc: archive table \"history\": PrimaryKey is not served from an archive"},
      {"key of nothing", SetPrimaryKey(c, ctxBG(), "nosuch", {"a"}), "dbrpc: no such table: nosuch"},
      {"insert into an archive",
       InsertSelect(c, ctxBG(), "history", "jobs", "", byOwner, aggs, names).has_value()
           ? base::Status{}
           : std::unexpected(InsertSelect(c, ctxBG(), "history", "jobs", "", byOwner, aggs, names).error()),
       "dbrpc: INSERT ... SELECT target history is not a writable table (an archive and a view cannot be inserted into)"},
  };
  for (const auto& t : cases) {
    ASSERT_FALSE(t.got.has_value()) << t.name;
    EXPECT_EQ(t.got.error().message(), t.want) << t.name;
  }
  // 65 group columns are too many for the server. The client reports its bad request as an
  // unsupported insert, while the same number of key attributes below stays a plain ErrBadRequest.
  std::vector<GroupCol> many(65, GroupCol{"Owner", 0, ""});
  auto tooMany = InsertSelect(c, ctxBG(), "owners", "jobs", "", many, aggs, names);
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_TRUE(base::Is(tooMany.error(), ErrInsertSelectUnsupported)) << tooMany.error().message();
  std::vector<std::string> manyKeys(65, "a");
  auto tooManyKeys = SetPrimaryKey(c, ctxBG(), "owners", manyKeys);
  ASSERT_FALSE(tooManyKeys.has_value());
  EXPECT_TRUE(base::Is(tooManyKeys.error(), ErrBadRequest));
}

// ---- the row copy ----

// The records of a table, each as its text (private attributes left out),
// sorted.
std::vector<std::string> textsOf(db::DB& d) {
  // Sorted so that tests can compare with a fixed list and need not depend on the order in which
  // ForEach visits the records.
  std::vector<std::string> out;
  d.ForEach([&](const ast::RovelPtr& r) { return out.push_back(Rovel::FromAST(r)->String()), true; });
  std::sort(out.begin(), out.end());
  return out;
}

// How many records of a table hold attr.
int64_t holding(db::DB& d, const std::string& attr) {
  // Looks the attribute up in the record itself. textsOf could not answer this for a private
  // attribute, because its text leaves such attributes out.
  int64_t n = 0;
  d.ForEach([&](const ast::RovelPtr& r) { return n += Rovel::FromAST(r)->Lookup(attr).has_value(), true; });
  return n;
}

// Drops the number of rows and keeps the outcome, so that copies fit in a table of cases.
base::Status statusOf(const base::Result<int64_t>& r) {
  return r ? base::Status{} : std::unexpected(r.error());
}

TEST(InsertServed, RowCopiesWholeOrRenamedTwiceWriteTheSameKeys) {
  AggServer s;
  ASSERT_TRUE(s.dbcat->CreateTable("copies").has_value());
  ASSERT_TRUE(s.dbcat->CreateTable("renamed").has_value());
  ASSERT_TRUE(s.dbcat->CreateTable("byowner").has_value());
  auto c = s.connect();
  auto priv = s.connect(true);
  // Owner and Mem together tell the three jobs apart. Owner alone would not, since alice has two,
  // and a later case relies on this to provoke a duplicate key in byowner.
  ASSERT_TRUE(SetPrimaryKey(c, ctxBG(), "copies", {"Owner", "Mem"}).has_value());
  ASSERT_TRUE(SetPrimaryKey(c, ctxBG(), "renamed", {"Who"}).has_value());
  ASSERT_TRUE(SetPrimaryKey(c, ctxBG(), "byowner", {"Owner"}).has_value());
  auto table = [&](const char* name) {
    auto [t, ok] = s.dbcat->Table(name);
    EXPECT_TRUE(ok) << name;
    return t;
  };

  // Whole rows, twice: the keys come from the rows, so nothing doubles. An
  // unprivileged caller's rows lose their private attributes; a privileged
  // one's keep them.
  for (int i = 0; i < 2; ++i) {
    auto n = InsertRows(c, ctxBG(), "copies", "jobs", "", {}, {});
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, 3);
  }
  EXPECT_EQ(textsOf(*table("copies")).size(), 3u);
  EXPECT_EQ(holding(*table("copies"), "ClaimId"), 0);
  ASSERT_TRUE(InsertRows(priv, ctxBG(), "copies", "jobs", "Owner == \"alice\"", {}, {}).has_value());
  // The privileged copy replaces alice's two rows under their existing keys, so the total stays 3.
  // One of them had a ClaimId in jobs, and that one now has it here too.
  EXPECT_EQ(textsOf(*table("copies")).size(), 3u);
  EXPECT_EQ(holding(*table("copies"), "ClaimId"), 1);

  // Chosen attributes under new names, one of them twice; a row lacking one
  // leaves it out. The constraint picks the rows.
  auto n = InsertRows(c, ctxBG(), "renamed", "jobs", "Mem > 2", {"Owner", "Mem", "Mem", "Tags"},
                      {"Who", "M1", "M2", "T"});
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // Mem 3 and 10 pass the constraint. Bob's job has Tags and gets a T, and alice's has none, so
  // her row is written without that attribute.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(textsOf(*table("renamed")),
            (std::vector<std::string>{"[M1 = 10; M2 = 10; T = {1, 2}; Who = \"bob\"]",
                                      "[M1 = 3; M2 = 3; Who = \"alice\"]"}));

  // An archive table is a source like any other.
  n = InsertRows(c, ctxBG(), "byowner", "history", "", {}, {});
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // The three history records have three different owners, so keying by Owner works for them.
  EXPECT_EQ(*n, 3);

  const std::string notWritable =
      " is not a writable table (an archive and a view cannot be inserted into)";
  struct tc {
    const char* name;
    base::Status got;
    // Empty where just the refusal matters and not its wording.
    std::string want;
  } cases[] = {
      {"source and target the same table", statusOf(InsertRows(c, ctxBG(), "copies", "COPIES", "", {}, {})),
       "dbrpc: INSERT ... SELECT cannot read and write the same table (copies)"},
      {"into an archive", statusOf(InsertRows(c, ctxBG(), "history", "jobs", "", {}, {})),
       "dbrpc: INSERT ... SELECT target history" + notWritable},
      {"into nothing", statusOf(InsertRows(c, ctxBG(), "nosuch", "jobs", "", {}, {})),
       "dbrpc: INSERT ... SELECT target nosuch" + notWritable},
      {"from nothing", statusOf(InsertRows(c, ctxBG(), "copies", "nosuch", "", {}, {})),
       "dbrpc: no such table: nosuch"},
      {"a key two rows share", statusOf(InsertRows(c, ctxBG(), "byowner", "jobs", "", {}, {})),
       "both derive primary key \"alice\" from (Owner): the target's declared key "
       "does not identify a source row, so copying them would keep only one"},
      {"names missing the key", statusOf(InsertRows(c, ctxBG(), "renamed", "jobs", "", {"Mem"}, {"M"})), ""},
      {"attributes and names of different lengths",
       statusOf(InsertRows(c, ctxBG(), "renamed", "jobs", "", {"Owner", "Mem"}, {"Who"})),
       "dbrpc: a row copy pairs each source attribute with a target name; 2 attributes were given with 1 names"},
  };
  // The source COPIES is recognised as the target copies, so the comparison of names ignores case.
  for (const auto& t : cases) {
    ASSERT_FALSE(t.got.has_value()) << t.name;
    if (!t.want.empty()) {
      // Looks for the sentence anywhere in the message, because the duplicate key error has more
      // text around the part given here.
      EXPECT_NE(t.got.error().message().find(t.want), std::string::npos) << t.name << ": " << t.got.error().message();
    }
  }
  // The refused copies wrote nothing.
  EXPECT_EQ(textsOf(*table("byowner")).size(), 3u);
  EXPECT_EQ(textsOf(*table("renamed")).size(), 2u);

  std::vector<std::string> many(1025, "Owner");
  auto tooMany = InsertRows(c, ctxBG(), "renamed", "jobs", "", many, many);
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_TRUE(base::Is(tooMany.error(), ErrInsertRowsUnsupported)) << tooMany.error().message();
  EXPECT_TRUE(base::Is(tooMany.error(), ErrBadRequest));
}

// A table whose reader names attributes sealed at rest, as an encrypting
// store's does.
class sealedNamesTable final : public CatalogTable {
 public:
  // rd_ is built from in_, which works because in_ is declared before it. Swapping the two members
  // would use in_ before it is set.
  sealedNamesTable(std::shared_ptr<CatalogTable> in, std::vector<std::string> sealed)
      : in_(std::move(in)), rd_(in_->Reader()) {
    rd_.sealedNames = std::move(sealed);
  }
  void StopMaintenance() override {}
  // Points into this object, so the reader is valid as long as the table is.
  TableReader* Reader() override { return &rd_; }
  // Passes the copy to the real table, so the rows can be inspected there through the ReadServer.
  base::Result<int64_t> CopyRowsInto(const RecordSeqFn& rows, const std::vector<std::string>& attrs,
                                     const std::vector<std::string>& names,
                                     const std::function<bool()>& stop) override {
    return in_->CopyRowsInto(rows, attrs, names, stop);
  }

 private:
  std::shared_ptr<CatalogTable> in_;
  notingReader rd_;
};

// Tables src (sealing Secret) and dst (sealing S2), and a view v over
// backing with a sealed archive.
class copyCatalog final : public Catalog, public ViewSealer {
 public:
  // The tables src, dst and archived have to exist in the map by now, since their readers are
  // taken here.
  explicit copyCatalog(std::shared_ptr<MapCatalog> m) : m_(std::move(m)) {
    tables_["src"] = std::make_shared<sealedNamesTable>(m_->Table("src"), std::vector<std::string>{"Secret"});
    tables_["dst"] = std::make_shared<sealedNamesTable>(m_->Table("dst"), std::vector<std::string>{"S2"});
    sealed = std::make_shared<notingReader>(m_->Table("archived")->Reader());
  }
  std::shared_ptr<CatalogTable> Table(std::string_view name) override {
    auto it = tables_.find(std::string(name));
    // An unknown name gives null. The view v is among them, which sends its lookup on to
    // ViewBacking.
    return it == tables_.end() ? nullptr : it->second;
  }
  std::vector<std::string> Tables() override { return {"dst", "src"}; }
  std::shared_ptr<CatalogArchive> ArchiveTable(std::string_view) override { return nullptr; }
  std::vector<std::string> ArchiveTables() override { return {}; }
  std::shared_ptr<CatalogTable> ViewBacking(std::string_view name) override {
    return name == "v" ? m_->Table("backing") : nullptr;
  }
  ViewSealer* viewSealer() override { return this; }
  std::shared_ptr<TableReader> SealedArchive(std::string_view view) override { return view == "v" ? sealed : nullptr; }
  std::shared_ptr<notingReader> sealed;

 private:
  std::shared_ptr<MapCatalog> m_;
  std::map<std::string, std::shared_ptr<CatalogTable>> tables_;
};

// A value that is encrypted in the source may be copied only to a target name that is encrypted
// there too. The check looks at names: src seals Secret, dst seals S2.
TEST(InsertServed, RowCopiesKeepSealedValuesSealedAndReadAViewsArchive) {
  testing::ReadServer rs;
  for (const char* t : {"src", "dst", "backing", "archived"}) rs.add(t);
  rs.put("r0", "[ Owner = \"alice\"; Secret = \"x\"; n = 1 ]", "src");
  rs.put("l0", "[ Owner = \"alice\"; n = 1 ]", "backing");
  rs.put("a0", "[ Owner = \"alice\"; n = 10 ]", "archived");
  rs.put("a1", "[ Owner = \"bob\"; n = 20 ]", "archived");
  auto cat = std::make_shared<copyCatalog>(rs.cat);
  auto server = Server::New(cat, std::make_shared<AnalyticsOps>(cat, nullptr));
  server->CloseGrace = std::chrono::milliseconds(400);
  ServeOptions opts;
  opts.IncludePrivate = true;
  auto c = testing::connectTo(server, rs.serving, opts);
  // Set on the real table directly. The wrapper passes the copy to that same table, so the key
  // applies to it.
  ASSERT_TRUE(rs.table("dst")->SetPrimaryKey({"Owner"}).has_value());

  const std::string inTheClear = "dbrpc: copy: Secret is encrypted at rest in the source but not in the target";
  struct tc {
    const char* name;
    // Paired by position. Both empty stands for whole rows under their own names.
    std::vector<std::string> attrs, names;
    std::string wantPrefix;  // empty: the copy succeeds
  } cases[] = {
      {"whole rows into a table not sealing Secret", {}, {}, inTheClear},
      {"Secret under a sealed name and again under a plain one", {"Owner", "Secret", "Secret"},
       {"Owner", "S2", "S3"}, "dbrpc: copy: Secret (as S3) is encrypted at rest"},
      {"Secret under the sealed name alone", {"Owner", "Secret"}, {"Owner", "S2"}, ""},
  };
  for (const auto& t : cases) {
    auto n = InsertRows(c, ctxBG(), "dst", "src", "", t.attrs, t.names);
    if (t.wantPrefix.empty()) {
      ASSERT_TRUE(n.has_value()) << t.name << ": " << n.error().message();
      EXPECT_EQ(*n, 1) << t.name;
    } else {
      ASSERT_FALSE(n.has_value()) << t.name;
      EXPECT_EQ(n.error().message().substr(0, t.wantPrefix.size()), t.wantPrefix) << t.name;
      // In the second case Secret to S2 would be allowed and Secret to S3 is not. One bad pair
      // stops the copy before a row is written.
      EXPECT_TRUE(textsOf(*rs.table("dst")).empty()) << t.name << ": nothing written";
    }
  }
  // The attribute n was not chosen, so it is missing from the copied row.
  EXPECT_EQ(textsOf(*rs.table("dst")), std::vector<std::string>{"[Owner = \"alice\"; S2 = \"x\"]"});

  // A view copies its live rows, then its sealed archive's: alice twice is a
  // key two rows share, and nothing is written; keyed by Owner and n all go.
  ASSERT_TRUE(rs.table("dst")->SetPrimaryKey({"Owner", "n"}).has_value());
  auto n = InsertRows(c, ctxBG(), "dst", "v", "", {"Owner", "n"}, {"Owner", "n"});
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 3);
  // The copy adds (alice, 1), (alice, 10) and (bob, 20). With the row from the case above, which
  // has no n, that makes four.
  EXPECT_EQ(textsOf(*rs.table("dst")).size(), 4u);
  ASSERT_TRUE(rs.table("dst")->SetPrimaryKey({"Owner"}).has_value());
  auto dup = InsertRows(c, ctxBG(), "dst", "v", "", {"Owner", "n"}, {"Owner", "n"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().message().find("both derive primary key"), std::string::npos) << dup.error().message();
  server->Close();
}

TEST(InsertClient, ADistributionAggregateRidesTheExpressionOperation) {
  // No groups are given, so the one target name belongs to the one aggregate.
  sent s = shapeOf(kAll, [](const std::shared_ptr<Client>& c) -> base::Result<int64_t> {
    return InsertSelect(c, ctxBG(), "t", "jobs", "", {}, {agg(collections::AggStddev, "Mem")}, {"Sd"});
  });
  EXPECT_EQ(s.code, static_cast<uint8_t>(op::InsertSelectExpr));
  ASSERT_FALSE(s.result.has_value());
  EXPECT_TRUE(base::Is(s.result.error(), ErrAggExprUnsupported));
  s = shapeOf(kAll, [](const std::shared_ptr<Client>& c) -> base::Result<int64_t> {
    return InsertSelect(c, ctxBG(), "t", "jobs", "", {}, {agg(collections::AggSum, "Mem")}, {"S"});
  });
  // A sum fits the older operation, so the client uses it even though the peer offers the wider
  // one. The error mapped from the bad request differs with the operation chosen.
  EXPECT_EQ(s.code, static_cast<uint8_t>(op::InsertSelect));
  ASSERT_FALSE(s.result.has_value());
  EXPECT_TRUE(base::Is(s.result.error(), ErrInsertSelectUnsupported));
}


// ---- wire-form joins, joined aggregates and join explain ----

std::string rowText(std::string_view bytes) {
  auto tree = wire::Decode(bytes, nullptr);
  EXPECT_TRUE(tree.has_value());
  // A row that does not decode fails the test and is shown as "?", so the caller can go on
  // comparing the others.
  return tree ? Rovel::FromAST(*tree)->String() : "?";
}

TEST(JoinWireServed, RowsDecodeToTheTextJoinsRows) {
  AggServer s;
  for (bool priv : {false, true}) {
    auto c = s.connect(priv);
    JoinRequest r = jobsOnMachines();
    // Both sides name their attributes because an unprivileged connection gets no wire rows
    // otherwise. ClaimId is asked for on purpose, to see when it is held back.
    r.Spec.Left.Project = std::vector<std::string>{"Owner", "ClaimId", "Host"};
    r.Spec.Right.Project = std::vector<std::string>{"Name", "Cpus"};
    auto texts = JoinRows(c, ctxBG(), r);
    ASSERT_TRUE(texts.has_value()) << texts.error().message();
    for (bool withhold : {false, true}) {
      std::vector<std::string> rows;
      JoinStatsReport report;
      auto st = JoinWireStats(c, ctxBG(), withhold, [&](std::string_view b) {
        rows.push_back(rowText(b));
        return true;
      }, &report, r);
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_TRUE(report.Complete);
      EXPECT_EQ(report.Stats.Rows, 3);
      ASSERT_EQ(rows.size(), 3u);
      bool claim = false;
      for (const auto& t : rows) claim = claim || t.find("ClaimId") != std::string::npos;
      // Private attributes travel only to a connection with the right that did not withhold them.
      EXPECT_EQ(claim, priv && !withhold) << priv << withhold;
      if (!withhold) {
        // Compared when nothing is withheld, because with the right the text rows contain the
        // ClaimId that withholding would remove.
        EXPECT_EQ(rows, *texts);
      }
    }
  }
  // Redacted without a projection on a side: the server cannot serve it.
  auto c = s.connect(false);
  auto st = JoinWireStats(c, ctxBG(), false, [](std::string_view) { return true; }, nullptr, jobsOnMachines());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrNoJoinWire)) << st.error().message();
  // A private attribute in a condition is refused before the catalogue is asked.
  JoinRequest priv = jobsOnMachines();
  priv.Spec.Left.Project = std::vector<std::string>{"Owner"};
  priv.Spec.Right.Project = std::vector<std::string>{"Name"};
  // The projections above satisfy the rule for redacted joins, so this condition is the one reason
  // left to refuse.
  priv.Spec.Post = {"j.ClaimId == \"a\""};
  st = JoinWireStats(c, ctxBG(), false, [](std::string_view) { return true; }, nullptr, priv);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "dbrpc: cannot reference private attribute ClaimId in a join condition");
  // A names byte other than 0 and 2 is a bad request.
  auto raw = testing::rawStream(c, op::JoinWire, [&](std::string& b) {
    // The plan still has the private condition, yet the answer is a bad request. The bytes after
    // the plan are therefore checked before the private attributes.
    appendJoinPlan(b, 0, priv);
    putU8(b, 1);
    putU8(b, 0);
    putU8(b, 1);
  });
  ASSERT_FALSE(raw.status.empty());
  EXPECT_EQ(raw.status.front(), kStatusBadRequest);
}

TEST(JoinAggServed, GroupsComputedByTheServer) {
  AggServer s;
  auto c = s.connect();
  JoinAggRequest r;
  r.Spec.Join = jobsOnMachines().Spec;
  r.Spec.GroupCols = {GroupCol{"m.Site", 0, ""}};
  // On s1 are the jobs with Mem 1 and 10, so the count is 2 and the sum 11. The filtered count is
  // 0 there, because n1 has exactly 4 Cpus, and 1 for s2 with its 8.
  r.Spec.Aggs = {agg(collections::AggCount, "*"), agg(collections::AggSum, "j.Mem"),
                 agg(collections::AggList, "j.Owner"), agg(collections::AggCount, "*", "m.Cpus > 4")};
  // Keeps one value in each list, so that s1 with its two owners has something to drop.
  r.Spec.MaxListValues = 1;
  JoinStatsReport report;
  auto rows = JoinAggregateStats(c, ctxBG(), &report, r);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_TRUE(report.Complete);
  EXPECT_EQ(report.Stats.Groups, 2);
  using M = std::map<std::string, std::vector<std::string>>;
  const M got = byGroup(*rows);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("\"s1\"")[0], "2");
  EXPECT_EQ(got.at("\"s1\"")[1], "11");
  EXPECT_EQ(got.at("\"s1\"")[3], "0");
  EXPECT_EQ(got.at("\"s2\"")[3], "1");
  // Searches for the row of s1, because the order of the groups is not assumed.
  for (const auto& row : *rows) {
    if (row.Group[0] != "\"s1\"") continue;
    // Two owners on s1, one kept: the list dropped one value.
    EXPECT_EQ(row.Elided, (std::vector<int64_t>{0, 0, 1, 0}));
  }

  // Too many groups: the engine's sentence.
  r.Spec.MaxGroups = 1;
  rows = JoinAggregateStats(c, ctxBG(), nullptr, r);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(),
            "dbrpc: the join aggregate produced 2 groups, more than the 1 it may return; group by something coarser, "
            "or raise JoinAggSpec.MaxGroups (up to 1000000)");
  // What the operation cannot carry is refused before sending.
  r.Spec.MaxGroups = 0;
  // The client makes this refusal, so no server rule about the median is reached.
  r.Spec.Aggs = {agg(collections::AggMedian, "j.Mem")};
  rows = JoinAggregateStats(c, ctxBG(), nullptr, r);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), "dbrpc: a join aggregate takes the expression in Arg, not AggSpec.Expr");
  // An unprivileged group column over a private attribute.
  r.Spec.Aggs = {agg(collections::AggCount, "*")};
  r.Spec.GroupCols = {GroupCol{"j.ClaimId", 0, ""}};
  rows = JoinAggregateStats(c, ctxBG(), nullptr, r);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), "dbrpc: cannot reference private attribute ClaimId in a join condition");
  // Layout byte 4 is a bad request before the plan is read.
  auto raw = testing::rawStream(c, op::JoinAggregate, [&](std::string& b) { putU8(b, 4); });
  ASSERT_FALSE(raw.status.empty());
  EXPECT_EQ(raw.status.front(), kStatusBadRequest);
}

TEST(JoinAggCodec, ElidedRowsAndTheirRefusals) {
  collections::AggRow row;
  row.Group = {"\"g\""};
  row.GroupValues = {NewStringValue("g")};
  row.Values = {"1", "{ 1 }"};
  // One count for each aggregate: the first value is complete, the second lost three entries.
  row.Elided = {0, 3};
  std::string b;
  appendJoinAggRow(b, row);
  reader r(b);
  auto back = readJoinAggRow(r, 1, 2);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Elided, (std::vector<int64_t>{0, 3}));
  EXPECT_EQ(back->Values, row.Values);
  // The pair count sits after the flag and the row; break it three ways.
  const size_t pairAt = b.size() - 12;
  auto broken = [&](size_t at, int32_t v) {
    std::string x = b;
    // Overwrites one of those numbers in little-endian order, leaving the length of the row
    // unchanged. A refusal then comes from the value and not from missing bytes.
    for (int i = 0; i < 4; ++i) x[at + i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
    reader rr(x);
    return readJoinAggRow(rr, 1, 2).has_value();
  };
  EXPECT_FALSE(broken(pairAt, 0));      // no pairs
  EXPECT_FALSE(broken(pairAt + 4, 2));  // an index equal to the aggregate count
  EXPECT_FALSE(broken(pairAt + 8, 0));  // nothing dropped
  // Many rows batch under the budget; no rows send nothing.
  std::vector<std::string> frames;
  writeJoinAggRows(7, {}, [&](std::string f) { frames.push_back(std::move(f)); });
  EXPECT_TRUE(frames.empty());
  std::vector<collections::AggRow> many(3000, row);
  writeJoinAggRows(7, many, [&](std::string f) { frames.push_back(std::move(f)); });
  // 3000 rows have to need more than one frame, or the limit on the frame size would not be
  // tested.
  ASSERT_GT(frames.size(), 1u);
  size_t total = 0;
  for (const auto& f : frames) {
    // The budget covers the rows alone, so the head in front of them is taken off first.
    EXPECT_LE(f.size() - kWireRowHead, wireBatchBytes);
    reader fr(std::string_view(f).substr(kRespHeadLen));
    // Each frame starts with its number of rows. Their sum has to come to 3000, so no row was lost
    // or sent twice at a frame boundary.
    total += static_cast<size_t>(fr.i32());
  }
  EXPECT_EQ(total, many.size());
}

TEST(JoinExplainServed, TheJsonTheClientDecodes) {
  db::JoinExplain e;
  e.Planner = "build-side";
  e.Sides = {db::JoinSideExplain{"m", "machines", "", true, std::nullopt, ""},
             db::JoinSideExplain{"j", "jobs", "Owner == \"alice\"", false, std::nullopt, "no table named \"jobs\""}};
  e.AsWritten = {"j", "m"};
  e.Reordered = true;
  e.OrderWhy = "why";
  e.OrderCost = 12;
  e.Steps = {db::JoinStepExplain{"j", "right", "", "no index", 0, {"j.Mem > 1"}, {{"Name", "j.Host"}}, {}, false},
             db::JoinStepExplain{"x", "inner", "Site", "", 40, {}, {}, {db::JoinBand{"T", "j.t", "", true, false}}, true}};
  // The four default limits appear as numbers in the expected text, so changing a default means
  // changing that text too.
  e.Limits = db::kDefaultJoinLimits;
  e.HashWhy = "j could not be sized, so what this plan holds is not known";
  const std::string want =
      R"({"planner":"build-side","sides":[{"alias":"m","table":"machines","streamed":true},)"
      R"({"alias":"j","table":"jobs","constraint":"Owner == \"alice\"","streamed":false,"readWhy":"no table named \"jobs\""}],)"
      R"("asWritten":["j","m"],"reordered":true,"orderWhy":"why","orderCost":12,)"
      R"("steps":[{"alias":"j","kind":"right","probeWhy":"no index","cond":["j.Mem > 1"],"equi":[{"left":"Name","right":"j.Host"}]},)"
      R"({"alias":"x","kind":"inner","probeAttr":"Site","estRecords":40,"band":[{"attr":"T","lo":"j.t","loOpen":true}],"banded":true}],)"
      R"("limits":{"MaxHashRows":500000,"MaxHashBytes":268435456,"MaxPairs":20000000,"MaxRows":1000000},)"
      R"("hashWhy":"j could not be sized, so what this plan holds is not known"})";
  EXPECT_EQ(joinExplainJSON(e), want);
  auto back = decodeJoinExplain(want);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Steps[1].Band[0].LoText, "j.t");
  EXPECT_TRUE(back->Steps[1].Band[0].LoOpen);
  EXPECT_EQ(back->OrderCost, 12);
  // This cost is not in the text because it was 0, and the decoder gives 0 back for a field that
  // is missing.
  EXPECT_EQ(back->OrderAsWrittenCost, 0);
  EXPECT_EQ(back->Limits.MaxPairs, 20000000);

  // Through the server: the engine's explanation, the sentence a run then gives.
  AggServer s;
  auto c = s.connect();
  // Builds the request by hand around the plan, in the layout the spec calls for. A reply that is
  // not OK becomes the same kind of error a client call would return, so its message can be
  // compared directly below.
  auto explain = [&](const JoinRequest& r, op o) -> base::Result<JoinExplain> {
    auto rep = c->callCtx(ctxBG(), [&](uint64_t id) {
      std::string f = req(id, o);
      appendJoinPlan(f, joinLayoutOf(r.Spec), r);
      return f;
    });
    if (!rep) return std::unexpected(rep.error());
    reader b = rep->body();
    if (rep->status != kStatusOK) return std::unexpected(statusErr(rep->status, b));
    return decodeJoinExplain(b.str());
  };
  auto got = explain(jobsOnMachines(), op::JoinExplain);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Planner, "build-side");
  EXPECT_EQ(got->AsWritten, (std::vector<std::string>{"j", "m"}));
  ASSERT_EQ(got->Sides.size(), 2u);
  EXPECT_TRUE(got->Sides[0].Read.has_value());
  ASSERT_EQ(got->Steps.size(), 1u);
  EXPECT_EQ(got->Steps[0].Kind, "inner");
  // The two rows are the two machines, the side that is held while jobs is streamed past it. The
  // 500000 is the default MaxHashRows.
  EXPECT_EQ(got->HashWhy, "the plan holds at most ~2 rows, within the 500000 this join may hold");
  JoinStatsReport report;
  ASSERT_TRUE(JoinStats(c, ctxBG(), [](std::string_view) { return true; }, &report, jobsOnMachines()).has_value());
  // The reason given in advance has to be the one the real run reports, so the test runs the same
  // join and compares the sentences.
  EXPECT_EQ(got->OrderWhy, report.Stats.BuildSideWhy);
  // A private reference is refused as for a run; an engine refusal is its text.
  JoinRequest priv = jobsOnMachines();
  priv.Spec.Post = {"j.ClaimId == 1"};
  got = explain(priv, op::JoinExplain);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "dbrpc: cannot reference private attribute ClaimId in a join condition");
  JoinRequest bad = jobsOnMachines();
  // No side has the alias x, so the engine refuses the plan. Explaining it and running it have to
  // fail with the same message.
  bad.Spec.Cond = {"x.Cpus > 1"};
  got = explain(bad, op::JoinExplain);
  ASSERT_FALSE(got.has_value());
  auto run = JoinRows(c, ctxBG(), bad);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(got.error().message(), run.error().message());
}

}  // namespace
}  // namespace rovel::dbrpc
