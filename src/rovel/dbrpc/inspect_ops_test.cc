/*
 * Runs the inspection operations behind a real Server and checks the replies through a client. The
 * usual path is that a MapFixture fills a MapCatalog, an InspectServer serves it, connect gives a
 * client, and call sends a hand-built request and returns its status and text. Raw calls serve to
 * send short or wrong payloads, while the typed client functions are used to check decoding and
 * error texts. The join tests at the end look at the client's side: what it reports when the
 * server has no joins, and how it decodes an explanation.
 */
#include "rovel/dbrpc/inspect_ops.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/dbrpc/db_catalog.h"
#include "rovel/dbrpc/diag_client.h"
#include "rovel/dbrpc/reads.h"
#include "rovel/dbrpc/server.h"
#include "rovel/dbrpc/txn_ops.h"
#include "rovel/dbrpc/txn_test_util.h"
#include "rovel/parser/parser.h"
#include "tolvan/stream/net.h"

namespace rovel::dbrpc {
namespace {

using testing::bg;
using testing::connectTo;
using nlohmann::json;

// A server of the inspection operations over a catalogue.
struct InspectServer {
  std::shared_ptr<Catalog> cat;
  std::shared_ptr<InspectOps> ops;
  std::shared_ptr<Server> server;
  std::vector<std::thread> serving;
  std::vector<std::string> adminCalls;  // what the action hooks were given

  // The hooks capture this, so an InspectServer must stay where it was built and not be copied or
  // moved.
  explicit InspectServer(std::shared_ptr<Catalog> c, bool withActions = false) : cat(std::move(c)) {
    AdminActions actions;
    if (withActions) {
      actions.table = [this](db::DB&, std::string_view action, const std::vector<std::string>& args, bool privileged,
                             bool administrator) -> base::Result<std::string> {
        // Returns before recording, so a failed action leaves no entry in adminCalls.
        if (action == "fail") return std::unexpected(base::Error::New("the action failed"));
        // An entry reads action/argument count/flags: index.add.value with two arguments from an
        // ADMINISTRATOR connection gives "index.add.value/2/-A".
        adminCalls.push_back(std::string(action) + "/" + std::to_string(args.size()) + "/" +
                             (privileged ? "P" : "-") + (administrator ? "A" : "-"));
        return "did " + std::string(action);
      };
      actions.archive = [this](db::ArchiveTable&, std::string_view action, const std::vector<std::string>& args,
                               const db::MaintainOptions& o) -> base::Result<std::string> {
        // The entry ends with HotTopN from the options the hook was given, so a test can tell
        // which options arrived.
        adminCalls.push_back("archive " + std::string(action) + "/" + std::to_string(args.size()) + "/" +
                             std::to_string(o.HotTopN));
        return "archive did " + std::string(action);
      };
    }
    // The order is forced: the server is built on the ops, and the ops can be told of the server
    // just afterwards, before the first connection. TxnOps is next in line for what InspectOps
    // does not handle.
    ops = std::make_shared<InspectOps>(cat, std::make_shared<TxnOps>(cat), std::move(actions));
    server = Server::New(cat, ops);
    ops->attach(server);
    server->CloseGrace = std::chrono::milliseconds(400);
  }
  ~InspectServer() {
    // Close comes first so that the serving threads can finish; join would otherwise wait on
    // connections still open. Each thread has to be joined, since destroying a joinable
    // std::thread ends the program.
    server->Close();
    for (auto& t : serving) t.join();
  }
  std::shared_ptr<Client> connect(ServeOptions opts = {}) { return connectTo(server, serving, std::move(opts)); }
};

// Three bools in a row are easy to mix up: private attributes first, then DAEMON, then
// ADMINISTRATOR.
ServeOptions opts(bool includePrivate, bool privileged, bool administrator) {
  ServeOptions o;
  o.IncludePrivate = includePrivate;
  o.Privileged = privileged;
  o.Administrator = administrator;
  return o;
}

struct MapFixture {
  std::shared_ptr<MapCatalog> cat = std::make_shared<MapCatalog>();
  std::shared_ptr<db::DB> add(const std::string& name) {
    auto d = db::DB::OpenConfig(db::TableConfig{});
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(d.has_value());
    cat->Add(name, *d);
    return *d;
  }
};

void put(db::DB& d, std::string_view key, std::string_view text) {
  auto rec = parser::ParseRovel(text);
  // A failed ASSERT leaves just this helper; the test that called it goes on.
  ASSERT_TRUE(rec.has_value()) << text;
  ASSERT_TRUE(d.Put(key, *rec).has_value());
}

// One single call: the status and the reply's text (or refusal text).
struct Answer {
  int32_t status = 0;
  std::string text;
};
Answer call(const std::shared_ptr<Client>& c, op o, const std::function<void(std::string&)>& fill) {
  // The frame is built inside the callback because the request id comes from the client. fill then
  // adds the payload behind the head.
  auto rep = c->callCtx(bg(), [&](uint64_t id) {
    std::string f = req(id, o);
    fill(f);
    return f;
  });
  EXPECT_TRUE(rep) << rep.error().message();
  if (!rep) return {};
  Answer a{rep->status, ""};
  reader b = rep->body();
  // Text is read for these two statuses only. For another one, such as kStatusBadRequest, it stays
  // empty and a test has the status alone to go by.
  if (rep->status == kStatusOK || rep->status == kStatusError) a.text = b.str();
  return a;
}

// Without flags the word is left out of the frame, which is a different request from flags = 0:
// the first gets the detailed report, the second the basic one.
Answer diag(const std::shared_ptr<Client>& c, std::string_view table, std::optional<uint32_t> flags) {
  return call(c, op::Diagnostics, [&](std::string& f) {
    putStr(f, table);
    if (flags) putU32(f, *flags);
  });
}

TEST(Diagnostics, MutableTableReportKeysAndFlags) {
  MapFixture m;
  auto ads = m.add("ads");
  put(*ads, "a", "[ Owner = \"alice\"; Memory = 2048 ]");
  InspectServer s(m.cat);
  auto c = s.connect();

  Answer detailed = diag(c, "ads", std::nullopt);
  ASSERT_EQ(detailed.status, kStatusOK) << detailed.text;
  json j = json::parse(detailed.text);
  EXPECT_EQ(j["detail"], true);
  EXPECT_EQ(j["stats"]["Ads"], 1);
  // For this table these keys must be missing altogether; contains would also find a key sent as
  // null.
  for (const char* k : {"archive", "retention", "zoneAttrs", "groupAgreement", "textIndexes", "encryptedAttrs",
                        "groupChanges", "sealedSegments", "staleIndexSegments", "backfillPendingSegments",
                        "backfillPendingBytes"})
    EXPECT_FALSE(j.contains(k)) << k;
  for (const char* k : {"stats", "opStats", "hot", "categoricalIndexes", "valueIndexes", "indexSizes", "codec",
                        "suggestions", "dropSuggestions", "encryptionEnabled", "schemaScan", "groupDrift",
                        "sidecarSizes"})
    EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_EQ(j["opStats"].size(), 14u);
  // Keys in the report's order.
  EXPECT_EQ(detailed.text.find("{\"stats\":"), 0u);
  // json keeps object keys sorted, so the order in which they were sent can be seen just in the
  // raw text.
  EXPECT_LT(detailed.text.find("\"schemaScan\""), detailed.text.find("\"sidecarSizes\""));

  Answer basic = diag(c, "ads", 0);
  ASSERT_EQ(basic.status, kStatusOK) << basic.text;
  json b = json::parse(basic.text);
  EXPECT_FALSE(b.contains("detail"));
  // Both null and an empty list pass, since either one means no suggestions.
  EXPECT_TRUE(b["suggestions"].is_null() || b["suggestions"].empty());
  EXPECT_TRUE(b["dropSuggestions"].is_null() || b["dropSuggestions"].empty());
  EXPECT_EQ(b["indexSizes"]["totalBytes"], 0);
  EXPECT_EQ(b["sidecarSizes"]["mphBytes"], 0);
  EXPECT_EQ(b["sidecarSizes"]["bloomBytes"], 0);

  EXPECT_EQ(diag(c, "ads", 1).status, kStatusOK);
  // An unknown flag is refused with an error and not ignored, while flag value 1 above is
  // accepted.
  Answer two = diag(c, "ads", 2);
  EXPECT_EQ(two.status, kStatusError);
  EXPECT_EQ(two.text, "unknown diagnostics flags");
  Answer none = diag(c, "nope", 1);
  EXPECT_EQ(none.text, "no such table: nope");
  // The payload is a string length of 9 with no bytes behind it, so the table name cannot be read.
  EXPECT_EQ(call(c, op::Diagnostics, [](std::string& f) { putU32(f, 9); }).status, kStatusBadRequest);
}

TEST(Diagnostics, ClientCallsSetDetailFromTheRequest) {
  MapFixture m;
  m.add("ads");
  m.add("jobs");
  InspectServer s(m.cat);
  auto c = s.connect();
  // This call and DiagnosticsBasic name no table; the other two do.
  auto d = DefaultDiagnostics(c, bg());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->Detail);
  auto b = DiagnosticsBasicTable(c, bg(), "jobs");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_FALSE(b->Detail);
  EXPECT_EQ(b->OpStats.SnapshotLock.Count, 0);
  EXPECT_TRUE(DiagnosticsBasic(c, bg()));
  auto missing = DiagnosticsTable(c, bg(), "nope");
  ASSERT_FALSE(missing);
  // The client functions put "dbrpc: " before the server's text. Raw calls show it bare.
  EXPECT_EQ(missing.error().message(), "dbrpc: no such table: nope");
}

TEST(Diagnostics, ViewsAreRefusedButWatchHeadServesTheirBackingTable) {
  MapFixture m;
  m.add("ads");
  ASSERT_TRUE(m.cat->CreateView("byowner", ViewSpec{"ads", {}, {}, 0, "", 0, 0}).has_value());
  InspectServer s(m.cat);
  auto c = s.connect();
  // To Diagnostics and Explain a view is not a table, so the refusal reads the same as for a name
  // that does not exist.
  EXPECT_EQ(diag(c, "byowner", 1).text, "no such table: byowner");
  Answer ex = call(c, op::Explain, [](std::string& f) {
    putStr(f, "byowner");
    putStr(f, "true");
  });
  EXPECT_EQ(ex.text, "no such table: byowner");
  Answer head = call(c, op::WatchHead, [](std::string& f) { putStr(f, "byowner"); });
  ASSERT_EQ(head.status, kStatusOK) << head.text;
  // The cursor must be that of the table ViewBacking returns. Nothing is written between the
  // request and this read, so the two texts can be compared for equality.
  auto backing = std::dynamic_pointer_cast<DBTable>(m.cat->ViewBacking("byowner"));
  ASSERT_TRUE(backing);
  EXPECT_EQ(head.text, *backing->db->WatchCursor());
  EXPECT_EQ(call(c, op::WatchHead, [](std::string& f) { putStr(f, "nope"); }).text, "no such table: nope");
  EXPECT_EQ(call(c, op::WatchHead, [](std::string&) {}).status, kStatusBadRequest);
  auto viaClient = WatchHead(c, bg(), "ads");
  ASSERT_TRUE(viaClient) << viaClient.error().message();
}

TEST(Explain, ExplainsScansAndGuardsPrivateAttributes) {
  MapFixture m;
  auto ads = m.add("ads");
  put(*ads, "a", "[ Owner = \"alice\" ]");
  put(*ads, "b", "[ Owner = \"bob\" ]");
  InspectServer s(m.cat);
  auto c = s.connect();
  auto e = Explain(c, bg(), "Owner == \"alice\"");
  ASSERT_TRUE(e) << e.error().message();
  // Both ads count, though the constraint fits just alice's: the total covers the table, not the
  // matches.
  EXPECT_EQ(e->TotalAds, 2);
  EXPECT_FALSE(e->Plan.empty());
  Answer raw = call(c, op::Explain, [](std::string& f) {
    putStr(f, "ads");
    putStr(f, "true");
  });
  // ordered_json keeps the keys as they were sent; plain json would sort them and hide a changed
  // order.
  auto j = nlohmann::ordered_json::parse(raw.text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"native", "probes", "indexUsable", "plan", "parallelism", "shards",
                                            "totalAds"}));

  auto bad = ExplainTable(c, bg(), "ads", "Owner ==");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("dbrpc: rovel-db: bad constraint")) << bad.error().message();
  auto privateRef = ExplainTable(c, bg(), "ads", "ClaimId == 1");
  ASSERT_FALSE(privateRef);
  EXPECT_EQ(privateRef.error().message(), "dbrpc: cannot reference private attribute ClaimId in a constraint");
  // The name is put together at run time, "Cl" + "aimId" = "ClaimId", so it does not stand in the
  // constraint as a reference. It must be refused all the same.
  auto dynamic = ExplainTable(c, bg(), "ads", "eval(strcat(\"Cl\", \"aimId\")) == 1");
  ASSERT_FALSE(dynamic);
  // The same constraint that was refused above passes on a connection with IncludePrivate.
  auto privileged = s.connect(opts(true, false, false));
  EXPECT_TRUE(ExplainTable(privileged, bg(), "ads", "ClaimId == 1"));
  EXPECT_EQ(ExplainTable(c, bg(), "nope", "true").error().message(), "dbrpc: no such table: nope");
  // The constraint is missing after the table name. An absent string is a bad request, unlike a
  // constraint that does not parse, which gets an error text.
  EXPECT_EQ(call(c, op::Explain, [](std::string& f) { putStr(f, "ads"); }).status, kStatusBadRequest);
}

TEST(MatchExplain, ExplainsTheFirstRequestAgainstTheResources) {
  MapFixture m;
  auto jobs = m.add("jobs");
  auto machines = m.add("machines");
  put(*jobs, "j1", "[ Owner = \"alice\"; Requirements = TARGET.Memory >= 2048 ]");
  put(*machines, "m1", "[ Memory = 4096 ]");
  put(*machines, "m2", "[ Memory = 1024 ]");
  InspectServer s(m.cat);
  auto c = s.connect();
  auto e = MatchExplain(c, bg(), "jobs", "Owner == \"alice\"", "machines", "");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(e->HasRequirements);
  // The job's TARGET.Memory >= 2048 seen from the machine's side: TARGET falls away, because
  // Memory is there the machine's own attribute.
  EXPECT_EQ(e->SlotPredicate, "Memory >= 2048");
  // Both machines count, though m2 with its 1024 does not meet the predicate.
  EXPECT_EQ(e->TotalResources, 2);
  // A blank request constraint leaves the choice open, so j1, the one job, is explained.
  auto all = MatchExplain(c, bg(), "jobs", "", "machines", "Memory > 0");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(all->HasRequirements);

  auto none = MatchExplain(c, bg(), "jobs", "Owner == \"carol\"", "machines", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "dbrpc: no request ad matches Owner == \"carol\"");
  // Both tables are missing here and the request table is the one named, so it is resolved first.
  EXPECT_EQ(MatchExplain(c, bg(), "nope", "", "gone", "").error().message(), "dbrpc: no such table: nope");
  EXPECT_EQ(MatchExplain(c, bg(), "jobs", "", "gone", "").error().message(), "dbrpc: no such table: gone");
  // The guard on private attributes covers the resource constraint as well.
  EXPECT_EQ(MatchExplain(c, bg(), "jobs", "", "machines", "ClaimId == 1").error().message(),
            "dbrpc: cannot reference private attribute ClaimId in a constraint");
  // Three of the four strings. The resource constraint may be empty, but it may not be absent.
  Answer shortReq = call(c, op::MatchExplain, [](std::string& f) {
    putStr(f, "jobs");
    putStr(f, "");
    putStr(f, "machines");
  });
  EXPECT_EQ(shortReq.status, kStatusBadRequest);
}

TEST(MatchExplain, EmptyRequestTableIsRefusedWithTheBlankConstraint) {
  MapFixture m;
  m.add("jobs");
  m.add("machines");
  InspectServer s(m.cat);
  auto c = s.connect();
  // The blank constraint goes into the message as it is, so the text ends in a space.
  EXPECT_EQ(MatchExplain(c, bg(), "jobs", "", "machines", "").error().message(), "dbrpc: no request ad matches ");
}

// n is the count written into the frame and sent the number of strings that follow, so a test can
// make them disagree.
Answer adminCall(const std::shared_ptr<Client>& c, std::string_view table, std::string_view action, uint32_t n,
                 uint32_t sent) {
  return call(c, op::Admin, [&](std::string& f) {
    putStr(f, table);
    putStr(f, action);
    putU32(f, n);
    for (uint32_t i = 0; i < sent; ++i) putStr(f, "A" + std::to_string(i));
  });
}

TEST(Admin, AuthorizesParsesAndDispatchesToTheTableKind) {
  MapFixture m;
  m.add("ads");
  InspectServer s(m.cat, true);
  auto admin = s.connect(opts(false, false, true));
  auto daemon = s.connect(opts(false, true, false));
  auto plain = s.connect();

  Answer ok = adminCall(admin, "ads", "index.add.value", 2, 2);
  ASSERT_EQ(ok.status, kStatusOK) << ok.text;
  EXPECT_EQ(ok.text, "did index.add.value");
  // 1024 is kMaxAdminArgs, the last count accepted. With 1025 the strings are all there and the
  // request is still bad; a count of 3 with 2 strings runs out of bytes.
  EXPECT_EQ(adminCall(admin, "ads", "compact", 1024, 1024).status, kStatusOK);
  EXPECT_EQ(adminCall(admin, "ads", "compact", 1025, 1025).status, kStatusBadRequest);
  EXPECT_EQ(adminCall(admin, "ads", "compact", 3, 2).status, kStatusBadRequest);
  // The two bad requests never reached the hook. The comparison has to stand here, because the
  // backup.key call below adds another entry.
  EXPECT_EQ(s.adminCalls, (std::vector<std::string>{"index.add.value/2/-A", "compact/1024/-A"}));

  Answer refused = adminCall(plain, "ads", "compact", 0, 0);
  EXPECT_EQ(refused.status, kStatusError);
  EXPECT_EQ(refused.text, "admin action \"compact\" requires ADMINISTRATOR or DAEMON authorization");
  // ADMINISTRATOR is enough for compact but not for backup.key, which the DAEMON connection may
  // run.
  Answer key = adminCall(admin, "ads", "backup.key", 0, 0);
  EXPECT_EQ(key.text, "admin action \"backup.key\" requires DAEMON authorization");
  EXPECT_EQ(adminCall(daemon, "ads", "backup.key", 0, 0).text, "did backup.key");
  // Authorization comes before the table is looked up.
  EXPECT_EQ(adminCall(plain, "nope", "compact", 0, 0).text,
            "admin action \"compact\" requires ADMINISTRATOR or DAEMON authorization");
  // An authorized caller gets past that check and does learn that the table is missing.
  EXPECT_EQ(adminCall(admin, "nope", "compact", 0, 0).text, "no such table: nope");
  // The hook's error message comes back as the refusal text with nothing added.
  EXPECT_EQ(adminCall(admin, "ads", "fail", 0, 0).text, "the action failed");
}

TEST(Admin, WithoutDispatchersEveryActionIsUnknown) {
  MapFixture m;
  m.add("ads");
  InspectServer s(m.cat);
  // The connection is authorized, so the refusal comes from the missing dispatcher and not from
  // the authorization check.
  auto c = s.connect(opts(false, false, true));
  EXPECT_EQ(adminCall(c, "ads", "compact", 0, 0).text, "unknown admin action \"compact\"");
}

TEST(AttrTypes, ParsesFlagsAndSampleLimits) {
  MapFixture m;
  auto ads = m.add("ads");
  put(*ads, "a", "[ Owner = \"alice\" ]");
  InspectServer s(m.cat);
  auto c = s.connect();
  // The sample limit goes out as a signed number, so a negative one can be sent; the flags word is
  // left out when none is given.
  auto attr = [&](std::string_view table, int32_t sample, std::optional<uint32_t> flags) {
    return call(c, op::AttrTypes, [&](std::string& f) {
      putStr(f, table);
      putI32(f, sample);
      if (flags) putU32(f, *flags);
    });
  };
  Answer ok = attr("ads", 100, std::nullopt);
  ASSERT_EQ(ok.status, kStatusOK) << ok.text;
  // Compared as whole text, so the null for profiles and the order of the keys are fixed too.
  EXPECT_EQ(ok.text, R"({"profiles":null,"sampled":0})");
  EXPECT_EQ(attr("ads", 100, 1).status, kStatusOK);
  // A negative limit is a bad request, while flags the server does not know get an error with a
  // text.
  EXPECT_EQ(attr("ads", -1, 0).status, kStatusBadRequest);
  EXPECT_EQ(attr("ads", 100, 3).text, "unknown attr-types flags");
  EXPECT_EQ(attr("nope", 100, 0).text, "no such table: nope");
  auto rep = AttrTypeProfiles(c, bg(), "ads", 10);
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->Sampled, 0);
}

TEST(ExplainJoin, AServerWithoutJoinsIsNotAskedAndAnUntoldClientGetsTheSameError) {
  MapFixture m;
  m.add("ads");
  InspectServer s(m.cat);
  auto told = s.connect();
  // This client knows from the server that joinexplain is not offered, which is the case the next
  // two calls check.
  ASSERT_EQ(told->Supports("joinexplain"), Support::No);
  auto e = ExplainJoin(told, bg(), JoinRequest{"", false, false});
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), ErrNoServerJoin));
  EXPECT_TRUE(base::Is(ExplainJoin(told, bg(), JoinRequest{"", true, true}).error(), ErrNoServerJoin));

  // The second client is built by hand on one end of a socket pair, without connectTo, so that it
  // has not been told what the server supports.
  auto p = tolvan::stream::SocketPair();
  ASSERT_TRUE(p.has_value());
  std::shared_ptr<MsgConn> sside = NewStreamConn(std::move(p->first));
  auto untold = Client::NewClient(NewStreamConn(std::move(p->second)));
  // The thread goes into s.serving so that the destructor joins it. It holds its own pointers to
  // the server and the connection, which keeps both alive while it runs.
  s.serving.emplace_back([srv = s.server, sside] { (void)srv->ServeConn(sside); });
  for (bool chain : {false, true}) {
    auto u = ExplainJoin(untold, bg(), JoinRequest{"", chain, false});
    ASSERT_FALSE(u);
    // The wording matters here: a user must see the same error whether or not the client knew
    // beforehand.
    EXPECT_EQ(u.error().message(), "dbrpc: the server does not implement a server-side join");
  }
}

TEST(ExplainJoin, DecodesTheJoinExplanation) {
  // Side j carries a read plan, while side m has none and gives a reason instead. The band puts a
  // whole number, -1, beside a fraction, 2.5, and both have to decode as bounds.
  const std::string text =
      R"({"planner":"chain","sides":[{"alias":"j","table":"jobs","streamed":true,"read":{"plan":"serial-scan",)"
      R"("totalAds":3}},{"alias":"m","table":"machines","streamed":false,"readWhy":"bad"}],"asWritten":["j","m"],)"
      R"("reordered":false,"orderWhy":"as written","steps":[{"alias":"m","kind":"inner","estRecords":4,)"
      R"("cond":["j.A == m.B"],"equi":[{"left":"j.A","right":"m.B"}],"band":[{"attr":"T","lo":-1,"hi":2.5,)"
      R"("loOpen":true,"hiOpen":false}],"banded":true}],"limits":{"MaxHashRows":500000,"MaxHashBytes":268435456,)"
      R"("MaxPairs":20000000,"MaxRows":1000000},"estHashRows":4,"hashWhy":"fits"})";
  auto e = decodeJoinExplain(text);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Planner, "chain");
  ASSERT_EQ(e->Sides.size(), 2u);
  ASSERT_TRUE(e->Sides[0].Read);
  EXPECT_EQ(e->Sides[0].Read->TotalAds, 3);
  // A side without "read" leaves the field unset; it does not get an empty plan.
  EXPECT_FALSE(e->Sides[1].Read);
  EXPECT_EQ(e->Sides[1].ReadWhy, "bad");
  ASSERT_EQ(e->Steps.size(), 1u);
  EXPECT_EQ(e->Steps[0].Equi[0].Right, "m.B");
  EXPECT_EQ(e->Steps[0].Band[0].Hi, 2.5);
  EXPECT_TRUE(e->Steps[0].Band[0].LoOpen);
  EXPECT_EQ(e->Limits.MaxHashBytes, 268435456);
  EXPECT_EQ(e->HashWhy, "fits");
  // cond has to be a list. A string in its place fails the whole decode and is not just dropped.
  EXPECT_FALSE(decodeJoinExplain(R"({"steps":[{"cond":"x"}]})"));
}

}  // namespace
}  // namespace rovel::dbrpc
