/*
 * Runs the inspection operations behind a real server and client, over in-memory tables first and
 * an on-disk catalogue with archives later. The call helper sends hand-built payloads, so that
 * tests can leave out fields or send odd flags and compare the exact reply text, while other
 * checks go through the typed client functions. Expected JSON is often compared byte for byte,
 * which also fixes the order of the keys. The join tests at the end of the first part cover only
 * the client's side of that feature.
 */
#include "rovel/dbrpc/server/inspect_ops.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/dbrpc/server/db_catalog.h"
#include "rovel/dbrpc/server/diag_client.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/dbrpc/testing/txn_test_util.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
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
  // The threads that serve connections; connect and one of the join tests add to it.
  std::vector<std::thread> serving;

  explicit InspectServer(std::shared_ptr<Catalog> c) : cat(std::move(c)) {
    // The transaction operations stand behind the inspection ones and take whatever those do not
    // handle.
    ops = std::make_shared<InspectOps>(cat, std::make_shared<TxnOps>(cat));
    server = Server::New(cat, ops);
    server->CloseGrace = std::chrono::milliseconds(400);
  }
  // Close has to come before the joins, since the serving threads are expected to end only once
  // their connections do. A thread still joinable when the vector is destroyed would terminate the
  // program.
  ~InspectServer() {
    server->Close();
    for (auto& t : serving) t.join();
  }
  std::shared_ptr<Client> connect(ServeOptions opts = {}) { return connectTo(server, serving, std::move(opts)); }
};

// Three booleans in a row are easy to mix up: the first is the one that decides whether private
// attributes may be named and seen.
ServeOptions opts(bool includePrivate, bool privileged, bool administrator) {
  ServeOptions o;
  o.IncludePrivate = includePrivate;
  o.Privileged = privileged;
  o.Administrator = administrator;
  return o;
}

// A catalogue of tables opened with the default configuration. add returns the database itself, so
// a test can fill it directly and not through the server.
struct MapFixture {
  std::shared_ptr<MapCatalog> cat = std::make_shared<MapCatalog>();
  std::shared_ptr<db::DB> add(const std::string& name) {
    auto d = db::DB::OpenConfig(db::TableConfig{});
    EXPECT_TRUE(d.has_value());
    cat->Add(name, *d);
    return *d;
  }
};

// A failed assertion leaves only this helper, not the test that called it, so the test goes on
// without the record.
void put(db::DB& d, std::string_view key, std::string_view text) {
  auto rec = parser::ParseRovel(text);
  ASSERT_TRUE(rec.has_value()) << text;
  ASSERT_TRUE(d.Put(key, *rec).has_value());
}

// One single call: the status and the reply's text (or refusal text).
struct Answer {
  int32_t status = 0;
  std::string text;
};
// Sends one request whose payload fill has written after the header. A lost call is reported as a
// test failure and comes back as the default Answer.
Answer call(const std::shared_ptr<Client>& c, op o, const std::function<void(std::string&)>& fill) {
  auto rep = c->callCtx(bg(), [&](uint64_t id) {
    std::string f = req(id, o);
    fill(f);
    return f;
  });
  EXPECT_TRUE(rep) << rep.error().message();
  if (!rep) return {};
  Answer a{rep->status, ""};
  reader b = rep->body();
  // The body is read as a string only for the two statuses that carry one here; a bad request
  // leaves the text empty.
  if (rep->status == kStatusOK || rep->status == kStatusError) a.text = b.str();
  return a;
}

// Without flags the word is not sent at all, which is a different request from sending 0.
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

  // No flags word is sent, so this also checks that detail is the default.
  Answer detailed = diag(c, "ads", std::nullopt);
  ASSERT_EQ(detailed.status, kStatusOK) << detailed.text;
  json j = json::parse(detailed.text);
  EXPECT_EQ(j["detail"], true);
  EXPECT_EQ(j["stats"]["Ads"], 1);
  // These keys belong to archives or to features this table does not use, and they must be absent
  // rather than null or zero.
  for (const char* k : {"archive", "retention", "zoneAttrs", "groupAgreement", "textIndexes", "encryptedAttrs",
                        "groupChanges", "sealedSegments", "staleIndexSegments", "backfillPendingSegments",
                        "backfillPendingBytes"})
    EXPECT_FALSE(j.contains(k)) << k;
  // These keys must be there even when they have nothing to tell.
  for (const char* k : {"stats", "opStats", "hot", "categoricalIndexes", "valueIndexes", "indexSizes", "codec",
                        "suggestions", "dropSuggestions", "encryptionEnabled", "schemaScan", "groupDrift",
                        "sidecarSizes"})
    EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_EQ(j["opStats"].size(), 14u);
  // Keys in the report's order.
  EXPECT_EQ(detailed.text.find("{\"stats\":"), 0u);
  // The text is searched because the parsed object sorts its keys and would hide their order.
  EXPECT_LT(detailed.text.find("\"schemaScan\""), detailed.text.find("\"sidecarSizes\""));

  Answer basic = diag(c, "ads", 0);
  ASSERT_EQ(basic.status, kStatusOK) << basic.text;
  json b = json::parse(basic.text);
  // A basic report leaves the key out instead of writing false.
  EXPECT_FALSE(b.contains("detail"));
  EXPECT_TRUE(b["suggestions"].is_null() || b["suggestions"].empty());
  EXPECT_TRUE(b["dropSuggestions"].is_null() || b["dropSuggestions"].empty());
  // The size figures belong to the detailed report, so the basic one shows zeros although the
  // table holds a record.
  EXPECT_EQ(b["indexSizes"]["totalBytes"], 0);
  EXPECT_EQ(b["sidecarSizes"]["mphBytes"], 0);
  EXPECT_EQ(b["sidecarSizes"]["bloomBytes"], 0);

  EXPECT_EQ(diag(c, "ads", 1).status, kStatusOK);
  // 2 sets a bit that has no meaning, so the reply is an error with a text and not a bad request.
  Answer two = diag(c, "ads", 2);
  EXPECT_EQ(two.status, kStatusError);
  EXPECT_EQ(two.text, "unknown diagnostics flags");
  Answer none = diag(c, "nope", 1);
  EXPECT_EQ(none.text, "no such table: nope");
  // The payload is a single integer with no name string behind it, so reading the name fails.
  EXPECT_EQ(call(c, op::Diagnostics, [](std::string& f) { putU32(f, 9); }).status, kStatusBadRequest);
}

TEST(Diagnostics, ClientCallsSetDetailFromTheRequest) {
  MapFixture m;
  m.add("ads");
  m.add("jobs");
  InspectServer s(m.cat);
  auto c = s.connect();
  // This call names no table, and the catalogue has one called "ads" to answer it.
  auto d = DefaultDiagnostics(c, bg());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->Detail);
  auto b = DiagnosticsBasicTable(c, bg(), "jobs");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_FALSE(b->Detail);
  EXPECT_EQ(b->OpStats.SnapshotLock.Count, 0);
  // Only success matters here; the basic report of a named table was looked at above.
  EXPECT_TRUE(DiagnosticsBasic(c, bg()));
  auto missing = DiagnosticsTable(c, bg(), "nope");
  ASSERT_FALSE(missing);
  // The client puts its own prefix in front of the server's message.
  EXPECT_EQ(missing.error().message(), "dbrpc: no such table: nope");
}

TEST(Diagnostics, ViewsAreRefusedButWatchHeadServesTheirBackingTable) {
  MapFixture m;
  m.add("ads");
  // The view is defined over "ads", whose database must then answer for it.
  ASSERT_TRUE(m.cat->CreateView("byowner", ViewSpec{"ads", {}, {}, 0, "", 0, 0}).has_value());
  InspectServer s(m.cat);
  auto c = s.connect();
  // resolve does find the view, but diagnostics and explain take only tables and archives, so both
  // answer as if the name were unknown.
  EXPECT_EQ(diag(c, "byowner", 1).text, "no such table: byowner");
  Answer ex = call(c, op::Explain, [](std::string& f) {
    putStr(f, "byowner");
    putStr(f, "true");
  });
  EXPECT_EQ(ex.text, "no such table: byowner");
  Answer head = call(c, op::WatchHead, [](std::string& f) { putStr(f, "byowner"); });
  ASSERT_EQ(head.status, kStatusOK) << head.text;
  auto backing = std::dynamic_pointer_cast<DBTable>(m.cat->ViewBacking("byowner"));
  ASSERT_TRUE(backing);
  // The cursor is compared with the one the backing database gives directly. Nothing is written in
  // between, so the two must agree.
  EXPECT_EQ(head.text, *backing->db->WatchCursor());
  EXPECT_EQ(call(c, op::WatchHead, [](std::string& f) { putStr(f, "nope"); }).text, "no such table: nope");
  // With an empty payload there is no name to read, which is a bad request and not an unknown
  // table.
  EXPECT_EQ(call(c, op::WatchHead, [](std::string&) {}).status, kStatusBadRequest);
  auto viaClient = WatchHead(c, bg(), "ads");
  ASSERT_TRUE(viaClient) << viaClient.error().message();
}

// Writes the table before the constraint, the order in which the server reads them.
Answer explain(const std::shared_ptr<Client>& c, std::string_view table, std::string_view constraint) {
  return call(c, op::Explain, [&](std::string& f) {
    putStr(f, table);
    putStr(f, constraint);
  });
}

TEST(Explain, ExplainsScansAndGuardsPrivateAttributes) {
  MapFixture m;
  auto ads = m.add("ads");
  put(*ads, "a", "[ Owner = \"alice\" ]");
  put(*ads, "b", "[ Owner = \"bob\" ]");
  InspectServer s(m.cat);
  auto c = s.connect();
  Answer e = explain(c, "ads", "Owner == \"alice\"");
  ASSERT_EQ(e.status, kStatusOK) << e.text;
  // The ordered variant keeps the keys as they stand in the text; the plain json type would sort
  // them and make the check below pointless.
  auto j = nlohmann::ordered_json::parse(e.text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"native", "probes", "indexUsable", "plan", "parallelism", "shards",
                                            "totalAds", "estVisited", "reason"}));
  EXPECT_EQ(j["totalAds"], 2);
  // With no index on Owner both records have to be visited, though only one matches.
  EXPECT_EQ(j["estVisited"], 2);
  ASSERT_EQ(j["probes"].size(), 1u);
  EXPECT_EQ(j["probes"][0]["attr"], "Owner");
  EXPECT_EQ(j["probes"][0]["indexed"], false);
  EXPECT_EQ(j["reason"], "full scan: no conjunct of the filter is on an indexed attribute");

  // The constraint does not parse. The server passes on the table's own message, so the text
  // starts with the database's prefix and not the protocol's.
  Answer bad = explain(c, "ads", "Owner ==");
  EXPECT_EQ(bad.status, kStatusError);
  EXPECT_TRUE(bad.text.starts_with("rovel-db: bad constraint")) << bad.text;
  EXPECT_EQ(explain(c, "ads", "ClaimId == 1").text, "cannot reference private attribute ClaimId in a constraint");
  // The same constraint is accepted once the connection may see private attributes, so the refusal
  // depends on the caller and not on the attribute alone.
  auto privileged = s.connect(opts(true, false, false));
  EXPECT_EQ(explain(privileged, "ads", "ClaimId == 1").status, kStatusOK);
  EXPECT_EQ(explain(c, "nope", "true").text, "no such table: nope");
  // The constraint string is missing altogether, which is not the same as an empty one.
  EXPECT_EQ(call(c, op::Explain, [](std::string& f) { putStr(f, "ads"); }).status, kStatusBadRequest);
}

// The request side comes first, then the resource side, each as a table followed by its
// constraint.
Answer matchExplain(const std::shared_ptr<Client>& c, std::string_view reqTable, std::string_view reqConstraint,
                    std::string_view resTable, std::string_view resConstraint) {
  return call(c, op::MatchExplain, [&](std::string& f) {
    putStr(f, reqTable);
    putStr(f, reqConstraint);
    putStr(f, resTable);
    putStr(f, resConstraint);
  });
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
  Answer e = matchExplain(c, "jobs", "Owner == \"alice\"", "machines", "");
  ASSERT_EQ(e.status, kStatusOK) << e.text;
  json j = json::parse(e.text);
  EXPECT_EQ(j["hasRequirements"], true);
  // The predicate is written from the resource's point of view, so the TARGET prefix of the
  // requirement is gone.
  EXPECT_EQ(j["slotPredicate"], "Memory >= 2048");
  // Both machines count, also the one with 1024 that the requirement of 2048 rules out.
  EXPECT_EQ(j["totalResources"], 2);
  // The same explanation the resource table gives for that record.
  auto rec = parser::ParseRovel("[ Owner = \"alice\"; Requirements = TARGET.Memory >= 2048 ]");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(e.text, collections::ToJSON(machines->ExplainMatch(Rovel::FromAST(*rec), "")));
  // A blank request constraint picks a record without any condition, and this time the resource
  // side has the constraint.
  Answer all = matchExplain(c, "jobs", "", "machines", "Memory > 0");
  ASSERT_EQ(all.status, kStatusOK) << all.text;

  EXPECT_EQ(matchExplain(c, "jobs", "Owner == \"carol\"", "machines", "").text,
            "no request ad matches Owner == \"carol\"");
  // Neither table exists, and the reply names the request table because it is looked up first.
  EXPECT_EQ(matchExplain(c, "nope", "", "gone", "").text, "no such table: nope");
  EXPECT_EQ(matchExplain(c, "jobs", "", "gone", "").text, "no such table: gone");
  EXPECT_EQ(matchExplain(c, "jobs", "", "machines", "ClaimId == 1").text,
            "cannot reference private attribute ClaimId in a constraint");
  // Both constraints are refusable; the answer names ClaimId, which shows that the request side is
  // checked first.
  EXPECT_EQ(matchExplain(c, "jobs", "ClaimId == 1", "machines", "Secret == 1").text,
            "cannot reference private attribute ClaimId in a constraint");
  // Three of the four strings are sent, so reading the last one fails.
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
  // The message ends in a blank because the constraint is quoted as it was sent, even though an
  // empty one is run as "true".
  EXPECT_EQ(matchExplain(c, "jobs", "", "machines", "").text, "no request ad matches ");
}

TEST(AttrTypes, ParsesFlagsAndSampleLimits) {
  MapFixture m;
  auto ads = m.add("ads");
  put(*ads, "a", "[ Owner = \"alice\" ]");
  InspectServer s(m.cat);
  auto c = s.connect();
  // The sample limit is a signed number in the payload, so that a negative one can reach the
  // server and be refused.
  auto attr = [&](std::string_view table, int32_t sample, std::optional<uint32_t> flags) {
    return call(c, op::AttrTypes, [&](std::string& f) {
      putStr(f, table);
      putI32(f, sample);
      if (flags) putU32(f, *flags);
    });
  };
  Answer ok = attr("ads", 100, std::nullopt);
  ASSERT_EQ(ok.status, kStatusOK) << ok.text;
  // No numeric statistics appear: they are all zero for a string attribute, and zeros are left
  // out.
  EXPECT_EQ(ok.text, R"({"profiles":[{"name":"Owner","present":1,"classes":{"string":1},"dominant":"string"}],)"
                     R"("sampled":1})");
  EXPECT_EQ(attr("ads", 100, 1).status, kStatusOK);
  EXPECT_EQ(attr("ads", -1, 0).status, kStatusBadRequest);
  // 3 holds the known bit and an unknown one, and the unknown one is enough for a refusal.
  EXPECT_EQ(attr("ads", 100, 3).text, "unknown attr-types flags");
  EXPECT_EQ(attr("nope", 100, 0).text, "no such table: nope");
  auto rep = AttrTypeProfiles(c, bg(), "ads", 10);
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->Sampled, 1);
}

TEST(AttrTypes, ProfilesTravelWithTheirCountsAndLeaveOutPrivateAttributes) {
  MapFixture m;
  auto jobs = m.add("jobs");
  put(*jobs, "a", "[ Cpus = 2; Load = 0.5; ClaimId = \"c-1\"; Twice = Cpus * 2; Peek = ClaimId ]");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so it must be counted as
  // lossy and still come back digit for digit.
  put(*jobs, "b", "[ Cpus = 9007199254740993; Load = 1.5; Twice = Load * 2 ]");
  InspectServer s(m.cat);
  auto open = s.connect(opts(false, false, false));
  auto privileged = s.connect(opts(true, false, false));
  auto attr = [](const std::shared_ptr<Client>& c, uint32_t flags) {
    return call(c, op::AttrTypes, [&](std::string& f) {
      putStr(f, "jobs");
      // With a sample limit of 0 both records are still counted, as "sampled":2 in the replies
      // shows.
      putI32(f, 0);
      putU32(f, flags);
    });
  };
  const std::string cpus =
      R"({"name":"Cpus","present":2,"classes":{"int":2},"dominant":"int","ints":2,"intMin":2,)"
      R"("intMax":9007199254740993,"intsLossyAsFloat":1})";
  const std::string load =
      R"({"name":"Load","present":2,"classes":{"real":2},"dominant":"real","reals":2,"realMin":0.5,"realMax":1.5})";
  // The closing brace is left off here and in peek, so that the evaluated part can be appended
  // where a test asks for it.
  const std::string twice = R"({"name":"Twice","present":2,"classes":{"expr":2},"dominant":"expr")";
  const std::string peek = R"({"name":"Peek","present":1,"classes":{"expr":1},"dominant":"expr")";
  // A private attribute is sealed at rest, and the stored pass counts what
  // is stored whoever asks.
  const std::string claim = R"({"name":"ClaimId","present":1,"classes":{"encrypted":1},"dominant":"encrypted"})";
  // ClaimId is missing for the ordinary caller while Peek, which only refers to it, stays listed.
  // The sampled count is the same as for the privileged caller below.
  EXPECT_EQ(attr(open, 0).text, "{\"profiles\":[" + cpus + "," + load + "," + twice + "}," + peek + "}],\"sampled\":2}");
  EXPECT_EQ(attr(privileged, 0).text,
            "{\"profiles\":[" + cpus + "," + load + "," + twice + "}," + claim + "," + peek + "}],\"sampled\":2}");
  // Evaluated: the integer and the real product, and the private attribute
  // read as undefined.
  const std::string evaluated = attr(open, 1).text;
  // Record a gives 2 * 2 = 4, an integer, and record b gives 1.5 * 2 = 3, a real. The two classes
  // tie at one each, and int is reported as dominant.
  EXPECT_NE(evaluated.find(twice +
                           R"(,"evaluated":{"classes":{"int":1,"real":1},"dominant":"int","ints":1,)"
                           R"("intMin":4,"intMax":4,"reals":1,"realMin":3,"realMax":3}})"),
            std::string::npos)
      << evaluated;
  EXPECT_NE(evaluated.find(peek + R"(,"evaluated":{"classes":{"undefined":1},"dominant":"undefined"}})"),
            std::string::npos)
      << evaluated;

  // The client reads them back.
  auto rep = AttrTypeProfilesEvaluated(open, bg(), "jobs", 10);
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->Sampled, 2);
  // Four profiles are left without ClaimId: Cpus, Load, Twice and Peek, in that order.
  ASSERT_EQ(rep->Profiles.size(), 4u);
  const auto& c0 = rep->Profiles[0];
  EXPECT_EQ(c0.Name, "Cpus");
  EXPECT_EQ(c0.Counts.IntsLossyAsFloat, 1);
  // This value would be off by one had it passed through a double on its way.
  EXPECT_EQ(c0.Counts.IntMax, 9007199254740993);
  // The client holds the class counts as JSON text, so they are parsed before comparing.
  EXPECT_EQ(json::parse(c0.Counts.Classes), json({{"int", 2}}));
  ASSERT_TRUE(rep->Profiles[2].Evaluated);
  EXPECT_EQ(rep->Profiles[2].Evaluated->RealMax, 3.0);
  auto plain = AttrTypeProfiles(privileged, bg(), "jobs", 10);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Sampled, 2);
  // Without the evaluated flag the member must be empty, not filled with zeros.
  EXPECT_FALSE(plain->Profiles.front().Evaluated);
}

TEST(ExplainJoin, AServerWithoutJoinsIsNotAskedAndAnUntoldClientGetsTheSameError) {
  MapFixture m;
  m.add("ads");
  InspectServer s(m.cat);
  auto told = s.connect();
  // This client already knows that the server lacks the feature, so the calls below can fail
  // without a request.
  ASSERT_EQ(told->Supports("joinexplain"), Support::No);
  auto e = ExplainJoin(told, bg(), JoinRequest{"", false, false});
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), ErrNoServerJoin));
  EXPECT_TRUE(base::Is(ExplainJoin(told, bg(), JoinRequest{"", true, true}).error(), ErrNoServerJoin));

  // The second client is built directly on a socket pair instead of through connectTo, so it has
  // to learn from the server's reply that joins are not available.
  auto p = tolvan::stream::SocketPair();
  ASSERT_TRUE(p.has_value());
  std::shared_ptr<MsgConn> sside = NewStreamConn(std::move(p->first));
  auto untold = Client::NewClient(NewStreamConn(std::move(p->second)));
  // The thread goes into the fixture's list so that its destructor joins it, and the captured
  // shared pointers keep the server and connection alive while it runs.
  s.serving.emplace_back([srv = s.server, sside] { (void)srv->ServeConn(sside); });
  // Both forms of the request must end in the same message.
  for (bool chain : {false, true}) {
    auto u = ExplainJoin(untold, bg(), JoinRequest{"", chain, false});
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "dbrpc: the server does not implement a server-side join");
  }
}

TEST(ExplainJoin, DecodesTheJoinExplanation) {
  // One side carries a read plan and the other only a reason for having none, so that both shapes
  // are decoded.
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
  // The absent plan must stay unset, so that it can be told from a plan full of defaults.
  EXPECT_FALSE(e->Sides[1].Read);
  EXPECT_EQ(e->Sides[1].ReadWhy, "bad");
  ASSERT_EQ(e->Steps.size(), 1u);
  EXPECT_EQ(e->Steps[0].Equi[0].Right, "m.B");
  EXPECT_EQ(e->Steps[0].Band[0].Hi, 2.5);
  // lo is excluded and hi included, so the band stands for -1 < T <= 2.5.
  EXPECT_TRUE(e->Steps[0].Band[0].LoOpen);
  EXPECT_EQ(e->Limits.MaxHashBytes, 268435456);
  EXPECT_EQ(e->HashWhy, "fits");
  // A string where the list of conditions belongs has to fail the whole decoding.
  EXPECT_FALSE(decodeJoinExplain(R"({"steps":[{"cond":"x"}]})"));
}

}  // namespace
}  // namespace rovel::dbrpc

namespace rovel::dbrpc {
namespace {

// A catalogue on disk for the tests that need archives. Members are destroyed in reverse order, so
// the directory, declared first, outlives the catalogues that use it.
struct ArchiveFixture {
  base::TempDir root;
  std::shared_ptr<db::Catalog> dbcat;
  std::shared_ptr<DBCatalog> cat;
  ArchiveFixture() {
    db::CatalogConfig cfg;
    cfg.Dir = root.Join("db");
    auto opened = db::Catalog::OpenCatalogConfig(std::move(cfg));
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    dbcat = std::move(*opened);
    cat = std::make_shared<DBCatalog>(dbcat);
  }
};

// The report with its timings (which vary run to run) cut out.
std::string withoutOpStats(const std::string& text) {
  // The cut runs from the opStats key up to the comma before "hot", so it relies on those two keys
  // being neighbours in the report.
  const size_t from = text.find("\"opStats\":");
  const size_t to = text.find(",\"hot\":");
  EXPECT_NE(from, std::string::npos);
  EXPECT_NE(to, std::string::npos);
  // The expectations above do not stop the function, and substr throws when its start is npos, so
  // the text is returned unchanged.
  if (from == std::string::npos || to == std::string::npos) return text;
  return text.substr(0, from) + "\"opStats\":{}" + text.substr(to);
}

// The start of an empty table's report, with opStats already blanked as withoutOpStats leaves it.
// It ends in a comma, because an archive puts its own keys between this part and the sidecar
// sizes.
const char* const kEmptyHead = R"({"stats":{"Ads":0,"Segments":0,"ArenaBytes":0,"UsedBytes":0,"DeadBytes":0},)"
                               R"("opStats":{},"hot":null,"categoricalIndexes":null,"valueIndexes":null,)"
                               R"("indexSizes":{"perIndex":null,"totalBytes":0,"totalSketchBytes":0,"dataBytes":0,)"
                               R"("frac":0},"codec":{"codec":"zstd","dictBytes":0,)"
                               R"("lastRetrain":"0001-01-01T00:00:00Z","sampleRecords":0,"compressedBytes":0,)"
                               R"("uncompressedBytes":0,"ratio":0},"suggestions":null,"dropSuggestions":null,)"
                               R"("encryptionEnabled":false,"schemaScan":{"enabled":false},)"
                               R"("groupDrift":{"derivations":0,"committedChanges":0,"retained":0,"ofFirst":0,)"
                               R"("maxPartialFrac":0},)";
// The closing brace is left to each test, since a detailed report has one more key after this.
const char* const kNoSidecars = R"("sidecarSizes":{"segments":0,"mappedBytes":0,"mphBytes":0,"bloomBytes":0})";

TEST(Diagnostics, GoldenReportsOfBothTableKinds) {
  ArchiveFixture f;
  ASSERT_TRUE(f.dbcat->CreateTable("jobs").has_value());
  ASSERT_TRUE(f.cat->CreateArchiveTable("history", ArchiveConfig{}).has_value());
  InspectServer s(f.cat);
  auto c = s.connect();
  const std::string table = std::string(kEmptyHead) + kNoSidecars;
  // With the flag off the detail key is absent, so the report ends right after the sidecar sizes.
  EXPECT_EQ(withoutOpStats(diag(c, "jobs", 0).text), table + "}");
  EXPECT_EQ(withoutOpStats(diag(c, "jobs", 1).text), table + R"(,"detail":true})");
  // An archive differs by two keys before the sidecar sizes. Its retention policy is written out
  // in full even when every limit is unset.
  const std::string archive = std::string(kEmptyHead) +
                              R"("archive":true,"retention":{"MaxSegments":0,"MaxBytes":0,"MaxAgeAttr":"",)"
                              R"("MaxAge":0,"MinAgeAttr":"","MinAge":0,"EvictByAttr":"","TargetBytes":0},)" +
                              kNoSidecars;
  EXPECT_EQ(withoutOpStats(diag(c, "history", 0).text), archive + "}");
  // Leaving the flags out must give an archive the detailed report too, as it does a table.
  EXPECT_EQ(withoutOpStats(diag(c, "history", std::nullopt).text), archive + R"(,"detail":true})");
}

TEST(Diagnostics, ArchiveReportCarriesItsPolicyZoneAttributesAndRecords) {
  ArchiveFixture f;
  ArchiveConfig cfg;
  cfg.ZoneAttrs = {"QDate"};
  cfg.HotAttrs = {"Owner"};
  cfg.Retention.MaxSegments = 5;
  cfg.Retention.MaxAgeAttr = "QDate";
  // 720 hours are 2592000 seconds, the figure expected in the report below.
  cfg.Retention.MaxAge = std::chrono::hours(720);
  ASSERT_TRUE(f.cat->CreateArchiveTable("history", cfg).has_value());
  auto a = f.cat->ArchiveTable("history");
  ASSERT_TRUE(a);
  // The record is given as lines of attribute assignments, not in the bracketed form that put
  // parses.
  ASSERT_TRUE(a->AppendOld("Owner = \"alice\"\nQDate = 1700000000\n").has_value());
  InspectServer s(f.cat);
  auto c = s.connect();
  auto d = DiagnosticsTable(c, bg(), "history");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->Archive);
  ASSERT_TRUE(d->Retention);
  EXPECT_EQ(d->Retention->MaxSegments, 5);
  EXPECT_EQ(d->Retention->MaxAgeAttr, "QDate");
  // The client returns the age as a number of seconds and not as a duration.
  EXPECT_EQ(d->Retention->MaxAge, 720.0 * 3600);
  EXPECT_EQ(d->ZoneAttrs, NameList{"QDate"});
  EXPECT_TRUE(d->DropSuggestions.empty());
  json j = json::parse(diag(c, "history", 1).text);
  EXPECT_EQ(j["retention"]["MaxAge"], 2592000);
  EXPECT_EQ(j["zoneAttrs"], json::array({"QDate"}));

  // The archive's plan, watch head and type profiles.
  Answer e = explain(c, "history", "Owner == \"alice\"");
  ASSERT_EQ(e.status, kStatusOK) << e.text;
  EXPECT_EQ(json::parse(e.text)["plan"].is_string(), true);
  Answer head = call(c, op::WatchHead, [](std::string& f) { putStr(f, "history"); });
  EXPECT_EQ(head.status, kStatusOK) << head.text;
  // No flags word follows the limit, so only the stored values are profiled.
  Answer types = call(c, op::AttrTypes, [](std::string& f) {
    putStr(f, "history");
    putI32(f, 10);
  });
  // The hot name came first: the intern table keeps the spelling it was given.
  EXPECT_EQ(types.text, R"({"profiles":[{"name":"Owner","present":1,"classes":{"string":1},"dominant":"string"},)"
                        R"({"name":"QDate","present":1,"classes":{"int":1},"dominant":"int","ints":1,)"
                        R"("intMin":1700000000,"intMax":1700000000}],"sampled":1})");
  // The private attribute check does not depend on the kind of table, so an archive refuses with
  // the same text.
  EXPECT_EQ(explain(c, "history", "ClaimId == 1").text, "cannot reference private attribute ClaimId in a constraint");
}

}  // namespace
}  // namespace rovel::dbrpc
