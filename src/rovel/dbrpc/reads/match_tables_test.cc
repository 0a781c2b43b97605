/*
 * Runs MatchTables through a client connected to a test server that holds a jobs and a machines
 * table, and checks the rows or the refusal that come back. Each case fills the tables first, then
 * makes the call and compares request key, resource key and rank as texts. The MatchCache cases
 * work on the cache directly, without a server. The pair bound at the end is a process-wide
 * setting, so its case puts the default back. Where the order of the requests is not known, the
 * cases either use identical requests or derive what they expect from the first row.
 */
#include "rovel/dbrpc/reads/match_tables.h"

#include <gtest/gtest.h>

#include <set>

#include "rovel/dbrpc/client/match_client.h"
#include "rovel/dbrpc/testing/read_test_util.h"

namespace rovel::dbrpc {
namespace {

using testing::ReadServer;
using testing::ViewServer;
using testing::ctxBG;

// The server's own text of a refusal.
std::string serverText(const base::Status& st) {
  // An ok status gives an empty text, so a call that wrongly succeeds shows up as a mismatch with
  // the expected refusal. An error that did not come from the server gives its own message
  // instead.
  if (st) return "";
  const ServerError* se = AsServerError(st.error());
  return se ? se->Msg : st.error().message();
}

ServeOptions withPrivate() {
  ServeOptions o;
  o.IncludePrivate = true;
  return o;
}

// A server with the two tables the cases match. Both exist from the start, so a case that stores
// no machine tests an empty table and not an unknown one.
struct matchServer : ReadServer {
  matchServer() {
    add("jobs");
    add("machines");
  }
  void job(std::string_view key, std::string_view body) { put(key, body, "jobs"); }
  void machine(std::string_view key, std::string_view body) { put(key, body, "machines"); }
  // Jobs are the requests, machines the resources, and Name is the key attribute of both. The
  // options go into the connect of each call, so one set of records can be matched with and
  // without private attributes.
  MatchRows match(const std::vector<std::string>& usingAttrs = {}, std::string_view constraint = "",
                  std::string_view filter = "", int32_t limit = 0, ServeOptions opts = {}) {
    return MatchTables(connect(std::move(opts)), ctxBG(), "jobs", "machines", "Name", constraint, filter, limit,
                       usingAttrs);
  }
};

// Three machines with memory 10, 30 and 20, willing to run anything.
void threeMachines(matchServer& s) {
  s.machine("m1", "[ Name = \"m1\"; Memory = 10; Requirements = true ]");
  s.machine("m2", "[ Name = \"m2\"; Memory = 30; Requirements = true ]");
  s.machine("m3", "[ Name = \"m3\"; Memory = 20; Requirements = true ]");
}

// TARGET is the other record of the pair, so a job's rank for a machine is that machine's Memory
// and the expected order can be read off the machine bodies.
constexpr const char* kByMemory = "Requirements = TARGET.Memory > 0; Rank = TARGET.Memory";

TEST(MatchTables, IdenticalRequestsTakeTheBestThenTheNext) {
  matchServer s;
  threeMachines(s);
  s.job("j1", std::string("[ Name = \"j1\"; ") + kByMemory + " ]");
  s.job("j2", std::string("[ Name = \"j2\"; ") + kByMemory + " ]");
  auto got = s.match();
  ASSERT_TRUE(got.Err) << got.Err.error().message();
  ASSERT_EQ(got.Rows.size(), 2u);
  EXPECT_EQ(got.Rows[0].Resource, "m2");
  EXPECT_EQ(got.Rows[0].Rank, "30");
  EXPECT_EQ(got.Rows[1].Resource, "m3");
  EXPECT_EQ(got.Rows[1].Rank, "20");
  // Which of the two jobs is read first is left open; it matters only that both got a row of their
  // own.
  EXPECT_NE(got.Rows[0].Request, got.Rows[1].Request);
}

// j2 accepts only m2 on its own; with Rank as the using attribute it shares
// the list of whichever request came first.
TEST(MatchTables, UsingAttributesShareTheFirstRequestsList) {
  // Without using attributes each request is matched by its own expressions. With Rank as the
  // using attribute the two jobs count as alike, since their Rank is written identically, although
  // their Requirements differ.
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    matchServer s;
    threeMachines(s);
    s.job("j1", "[ Name = \"j1\"; Requirements = TARGET.Memory > 0; Rank = TARGET.Memory ]");
    s.job("j2", "[ Name = \"j2\"; Requirements = TARGET.Memory > 25; Rank = TARGET.Memory ]");
    auto got = shared ? s.match({"Rank"}) : s.match();
    ASSERT_TRUE(got.Err);
    ASSERT_EQ(got.Rows.size(), 2u);
    EXPECT_EQ(got.Rows[0].Resource, "m2");
    // The expectation follows the read order. If j1 came first and took m2, j2's own list holds
    // nothing else, while j1's shared list still offers m3. If j2 came first, its shared list is
    // only m2 and leaves j1 with nothing, while j1's own list goes on to m3.
    const bool j1First = got.Rows[0].Request == "j1";
    // The second request's list: its own, or the first one's when shared.
    const bool secondGetsM3 = shared ? j1First : !j1First;
    EXPECT_EQ(got.Rows[1].Resource, secondGetsM3 ? "m3" : "");
    EXPECT_EQ(got.Rows[1].Rank, secondGetsM3 ? "20" : "");
  }
}

struct rowsCase {
  const char* name;
  std::vector<const char*> jobs;  // bodies; each gets its Name
  std::vector<const char*> machines;
  // 0 means no limit; otherwise the number of requests answered, and so of rows.
  int32_t limit;
  std::string filter;
  // The assigned resources and ranks in row order.
  std::vector<std::pair<std::string, std::string>> want;
};

// The jobs of a case are alike, so the wanted rows hold in whatever order the jobs are read. Job
// and machine names are their index in the case, so m0 is the first body listed.
TEST(MatchTables, Rows) {
  const char* any = "Requirements = true";
  // A request left without a resource still has its row, with both texts empty. An empty rank
  // alone does not mean unmatched: in "no rank" m0 is assigned without one. The ranks are ordered
  // as numbers and not as texts, 1000000 before 2.5 before 0.00001. In "filter", m1 with Memory 30
  // is dropped, so m2 with 20 comes first.
  const rowsCase cases[] = {
      {"limit 2 of five", {kByMemory, kByMemory, kByMemory, kByMemory, kByMemory},
       {"Memory = 1", "Memory = 2", "Memory = 3", "Memory = 4", "Memory = 5"}, 2, "",
       {{"m4", "5"}, {"m3", "4"}}},
      {"all claimed", {kByMemory, kByMemory, kByMemory}, {"Memory = 7"}, 0, "", {{"m0", "7"}, {"", ""}, {"", ""}}},
      {"no rank", {any, any}, {"Memory = 7"}, 0, "", {{"m0", ""}, {"", ""}}},
      {"shortest ranks", {kByMemory, kByMemory, kByMemory},
       {"Memory = 1000000", "Memory = 0.00001", "Memory = 2.5"}, 0, "", {{"m0", "1e+06"}, {"m2", "2.5"}, {"m1", "1e-05"}}},
      {"filter", {kByMemory, kByMemory}, {"Memory = 10", "Memory = 30", "Memory = 20"}, 0, "Memory < 25",
       {{"m2", "20"}, {"m0", "10"}}},
      {"no resources", {kByMemory}, {}, 0, "", {{"", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    matchServer s;
    for (size_t i = 0; i < c.jobs.size(); ++i) {
      const std::string n = "j" + std::to_string(i);
      s.job(n, "[ Name = \"" + n + "\"; " + c.jobs[i] + " ]");
    }
    for (size_t i = 0; i < c.machines.size(); ++i) {
      const std::string n = "m" + std::to_string(i);
      s.machine(n, "[ Name = \"" + n + "\"; Requirements = true; " + c.machines[i] + " ]");
    }
    auto got = s.match({}, "", c.filter, c.limit);
    ASSERT_TRUE(got.Err) << got.Err.error().message();
    // Has to stop the case on a mismatch, because the loop below indexes the rows by the wanted
    // count.
    ASSERT_EQ(got.Rows.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(got.Rows[i].Resource, c.want[i].first) << i;
      EXPECT_EQ(got.Rows[i].Rank, c.want[i].second) << i;
    }
  }
}

// Request keys may be an integer, a real or a boolean and come back as the text of the value. They
// are compared as a set because the read order is left open.
TEST(MatchTables, KeyTexts) {
  matchServer s;
  s.machine("a", "[ Memory = 5; Requirements = true ]");
  s.machine("b", "[ Memory = 6; Requirements = true ]");
  s.job("j1", std::string("[ Name = 7; ") + kByMemory + " ]");
  s.job("j2", std::string("[ Name = 2.5; ") + kByMemory + " ]");
  s.job("j3", std::string("[ Name = false; ") + kByMemory + " ]");
  auto got = s.match();
  ASSERT_TRUE(got.Err);
  ASSERT_EQ(got.Rows.size(), 3u);
  std::set<std::string> keys;
  for (const auto& r : got.Rows) keys.insert(r.Request);
  EXPECT_EQ(keys, (std::set<std::string>{"7", "2.5", "false"}));
  // Both resources lack the key attribute: one key text, one assignment.
  EXPECT_EQ(got.Rows[0].Resource, "undefined");
  // The one assignment goes to the better machine, b with Memory 6 over a with 5. Claims go by key
  // text, so a counts as taken with it and the other two requests get nothing.
  EXPECT_EQ(got.Rows[0].Rank, "6");
  EXPECT_EQ(got.Rows[1].Resource, "");
  EXPECT_EQ(got.Rows[2].Resource, "");
}

// A request the constraint leaves out claims nothing: j1 ranks the machines just as j2 does, yet
// j2 gets the best one.
TEST(MatchTables, RequestConstraintSelects) {
  matchServer s;
  threeMachines(s);
  s.job("j1", std::string("[ Name = \"j1\"; Owner = \"alice\"; ") + kByMemory + " ]");
  s.job("j2", std::string("[ Name = \"j2\"; Owner = \"bob\"; ") + kByMemory + " ]");
  auto got = s.match({}, "Owner == \"bob\"");
  ASSERT_TRUE(got.Err);
  ASSERT_EQ(got.Rows.size(), 1u);
  EXPECT_EQ(got.Rows[0].Request, "j2");
  EXPECT_EQ(got.Rows[0].Resource, "m2");
}

TEST(MatchTables, Refusals) {
  matchServer s;
  threeMachines(s);
  s.job("j1", std::string("[ Name = \"j1\"; ") + kByMemory + " ]");
  auto c = s.connect();
  auto errOf = [&](std::string_view reqT, std::string_view resT, std::string_view key, std::string_view constraint,
                   std::string_view filter) {
    // The tables hold a pair that would match, so the empty rows show that the refusal came before
    // any answer.
    auto got = MatchTables(c, ctxBG(), reqT, resT, key, constraint, filter, 0, {});
    EXPECT_TRUE(got.Rows.empty());
    return serverText(got.Err);
  };
  EXPECT_EQ(errOf("nope", "machines", "Name", "", ""), "no such table: nope");
  EXPECT_EQ(errOf("jobs", "gone", "Name", "", ""), "no such table: gone");
  EXPECT_EQ(errOf("jobs", "machines", "ClaimId", "", ""), "cannot reference private attribute ClaimId");
  EXPECT_EQ(errOf("jobs", "machines", "Name", "ClaimId == 1", ""),
            "cannot reference private attribute ClaimId in a constraint");
  EXPECT_EQ(errOf("jobs", "machines", "Name", "", "ClaimId == 1"),
            "cannot reference private attribute ClaimId in a constraint");
  // Only the start of the text is compared, since the parser's own message follows it. The words
  // "resource filter:" tell a bad filter from a bad request constraint, which is refused without
  // them.
  EXPECT_EQ(errOf("jobs", "machines", "Name", "", "Memory == (").rfind(
                "resource filter: rovel-db: bad constraint \"Memory == (\": ", 0),
            0u);
  EXPECT_EQ(errOf("jobs", "machines", "Name", "Owner == (", "").rfind("rovel-db: bad constraint", 0), 0u);
}

TEST(MatchTables, ViewsAndArchivesAreNoTables) {
  ViewServer s;
  auto c = s.vconnect();
  // Each name is tried as the request table and then as the resource table, with ads on the other
  // side, so the name in the refusal can only come from the side under test.
  for (const char* name : {"v", "arch"}) {
    auto got = MatchTables(c, ctxBG(), name, "ads", "n", "", "", 0, {});
    ASSERT_FALSE(got.Err);
    EXPECT_EQ(serverText(got.Err), std::string("no such table: ") + name);
    got = MatchTables(c, ctxBG(), "ads", name, "n", "", "", 0, {});
    ASSERT_FALSE(got.Err);
    EXPECT_EQ(serverText(got.Err), std::string("no such table: ") + name);
  }
}

TEST(MatchTables, UsingCountOutOfRangeIsABadRequest) {
  matchServer s;
  // The frame is built by hand to send counts of -1 and 1025 as they are. It always carries 1025
  // names, so for 1025 the payload is not short and the count itself must be what is refused.
  for (int32_t n : {-1, 1025}) {
    auto f = testing::rawStream(s.connect(), op::MatchTables, [&](std::string& b) {
      for (const char* t : {"jobs", "machines", "Name", "", ""}) putStr(b, t);
      putI32(b, 0);
      putI32(b, n);
      for (int i = 0; i < 1025; ++i) putStr(b, "a");
    });
    ASSERT_FALSE(f.status.empty()) << n;
    EXPECT_EQ(f.status[0], kStatusBadRequest);
  }
  std::vector<std::string> many(1025, "a");
  auto got = s.match(many);
  ASSERT_FALSE(got.Err);
  EXPECT_TRUE(base::Is(got.Err.error(), ErrBadRequest));
  EXPECT_EQ(got.Err.error().message(), "dbrpc: bad request");
  // 1024 is the largest count accepted, one below the count refused above.
  std::vector<std::string> most(1024, "a");
  EXPECT_TRUE(s.match(most).Err);
}

// Without private attributes a request whose expressions read one, or read
// an attribute named only at run time, is answered as an unmatched one.
TEST(MatchTables, RequestsReadingPrivateAttributesGetNothing) {
  struct tc {
    const char* name;
    const char* body;
    bool withPriv;
    const char* resource;
    const char* rank;
  } cases[] = {
      {"private rank", "Requirements = true; Rank = TARGET.ClaimId", false, "", ""},
      {"private requirements", "Requirements = TARGET.ClaimId == 2; Rank = 1", false, "", ""},
      {"private helper", "Requirements = true; Pick = TARGET.ClaimId; Rank = Pick", false, "", ""},
      {"dynamic rank", "Requirements = true; Rank = eval(strcat(\"Mem\", \"ory\"))", false, "", ""},
      {"private rank allowed", "Requirements = true; Rank = TARGET.ClaimId", true, "m3", "3"},
      {"plain", "Requirements = true; Rank = TARGET.Memory", false, "m2", "30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    matchServer s;
    // ClaimId and Memory favour different machines, m3 with 3 and m2 with 30, so the assigned
    // resource shows which attribute did the ranking.
    s.machine("m1", "[ Name = \"m1\"; Memory = 10; ClaimId = 1; Requirements = true ]");
    s.machine("m2", "[ Name = \"m2\"; Memory = 30; ClaimId = 2; Requirements = true ]");
    s.machine("m3", "[ Name = \"m3\"; Memory = 20; ClaimId = 3; Requirements = true ]");
    s.job("j1", std::string("[ Name = \"j1\"; ") + c.body + " ]");
    // Runs with a list of its own and with one shared by Rank, as the answer must be the same on
    // both paths.
    for (const auto& usingAttrs : {std::vector<std::string>{}, std::vector<std::string>{"Rank"}}) {
      auto got = s.match(usingAttrs, "", "", 0, c.withPriv ? withPrivate() : ServeOptions{});
      ASSERT_TRUE(got.Err) << got.Err.error().message();
      ASSERT_EQ(got.Rows.size(), 1u);
      EXPECT_EQ(got.Rows[0].Request, "j1");
      EXPECT_EQ(got.Rows[0].Resource, c.resource);
      EXPECT_EQ(got.Rows[0].Rank, c.rank);
    }
  }
}

TEST(MatchTables, ContextEndedReturnsTheRowsSoFar) {
  matchServer s;
  threeMachines(s);
  s.job("j1", std::string("[ Name = \"j1\"; ") + kByMemory + " ]");
  auto ctx = base::Context::WithCancel(ctxBG());
  // Cancelled before the call starts, so the rows so far are none and the error is the context's
  // own.
  ctx.second();
  auto got = MatchTables(s.connect(), ctx.first, "jobs", "machines", "Name", "", "", 0, {});
  ASSERT_FALSE(got.Err);
  EXPECT_TRUE(base::Is(got.Err.error(), base::ErrCanceled));
  EXPECT_TRUE(got.Rows.empty());
}

// All candidates get the same rank text, so lists with keys of equal length take equal bytes,
// which the eviction case relies on.
MatchCandidates listOf(std::initializer_list<const char*> keys) {
  MatchCandidates c;
  for (const char* k : keys) c.List.push_back({k, "1"});
  return c;
}

// Both lists are stored under checksum 7 and told apart by their texts. A lookup needs both to
// agree: 7 with an unknown text and 8 with a known one each find nothing.
TEST(MatchCache, CollidingChecksumsKeepTheirOwnLists) {
  MatchCache cache;
  cache.Put(7, "a", listOf({"x"}));
  cache.Put(7, "b", listOf({"y"}));
  ASSERT_NE(cache.Find(7, "a"), nullptr);
  EXPECT_EQ(cache.Find(7, "a")->List[0].Key, "x");
  ASSERT_NE(cache.Find(7, "b"), nullptr);
  EXPECT_EQ(cache.Find(7, "b")->List[0].Key, "y");
  EXPECT_EQ(cache.Find(7, "c"), nullptr);
  EXPECT_EQ(cache.Find(8, "a"), nullptr);
}

TEST(MatchCache, EvictsTheLeastRecentlyUsedPastItsBudget) {
  MatchCache probe;
  probe.Put(1, "t1", listOf({"k1", "k2"}));
  const size_t one = probe.Bytes();
  // The size of one list is measured and not assumed. The budget is two and a half of them, so two
  // fit and the third must push one out. Finding t1 first leaves t2 as the oldest, so t2 goes.
  MatchCache cache(2 * one + one / 2);
  cache.Put(1, "t1", listOf({"k1", "k2"}));
  cache.Put(2, "t2", listOf({"k1", "k2"}));
  ASSERT_NE(cache.Find(1, "t1"), nullptr);  // now the most recent
  cache.Put(3, "t3", listOf({"k1", "k2"}));
  EXPECT_EQ(cache.Lists(), 2u);
  EXPECT_LE(cache.Bytes(), 2 * one + one / 2);
  EXPECT_NE(cache.Find(1, "t1"), nullptr);
  EXPECT_EQ(cache.Find(2, "t2"), nullptr);
  EXPECT_NE(cache.Find(3, "t3"), nullptr);
  // A list larger than the whole budget is handed back but not kept.
  MatchCache tiny(one / 2);
  // The returned list is used before any further Put, which would reuse the slot it lives in.
  MatchCandidates* big = tiny.Put(9, "t9", listOf({"k1", "k2"}));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->List.size(), 2u);
  EXPECT_EQ(tiny.Lists(), 0u);
  EXPECT_EQ(tiny.Find(9, "t9"), nullptr);
}

// Claims hold across the lists of different request shapes.
TEST(MatchTables, ClaimsHoldAcrossUsingGroups) {
  // Group is 0 or 1 by turns, so there are two lists, each ranking m2, m3, m1. A claim made from
  // one list has to be skipped in the other; otherwise m2 would be given out twice. Three machines
  // for four jobs leave the last row empty.
  matchServer s;
  threeMachines(s);
  for (int i = 0; i < 4; ++i) {
    const std::string n = "j" + std::to_string(i);
    s.job(n, "[ Name = \"" + n + "\"; Group = " + std::to_string(i % 2) + "; " + kByMemory + " ]");
  }
  auto got = s.match({"Group"});
  ASSERT_TRUE(got.Err);
  ASSERT_EQ(got.Rows.size(), 4u);
  std::vector<std::string> res;
  for (const auto& r : got.Rows) res.push_back(r.Resource);
  EXPECT_EQ(res, (std::vector<std::string>{"m2", "m3", "m1", ""}));
}

}  // namespace
}  // namespace rovel::dbrpc

namespace rovel::dbrpc {
namespace {

// The work bound: a call sure to test more pairs than it may is refused before
// it tests one; one that gets there as its requests come ends there, the rows
// before standing; a LIMIT counts only the requests it lets through.
TEST(MatchTables, PairBoundRefusesNamingTheSetting) {
  struct restore {
    // Runs on every way out, including a failed ASSERT, so the small bound does not reach later
    // cases. 0 sets the default.
    ~restore() { SetMatchMaxPairs(0); }
  } r;
  SetMatchMaxPairs(6);  // two requests against the three machines
  struct tc {
    const char* name;
    int jobs;
    std::string_view constraint;
    int32_t limit;
    size_t rows;
    bool refused;
  };
  // With three machines each request costs three pairs. Two make 6, which is still within the
  // bound; three make 9 and are refused at once. A limit of 2 brings the three back to 6. With a
  // constraint the count is not known up front, so two rows are sent before the third request ends
  // the call.
  const tc cases[] = {
      {"within", 2, "", 0, 2, false},
      {"sure to pass", 3, "", 0, 0, true},
      {"limit keeps it within", 3, "", 2, 2, false},
      {"passes as requests come", 3, "Memory > 0", 0, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    matchServer s;
    threeMachines(s);
    for (int i = 0; i < c.jobs; i++) {
      const std::string key = "j" + std::to_string(i);
      // Each job has Memory = 1, so the constraint "Memory > 0" selects all of them.
      s.job(key, "[ Name = \"" + key + "\"; Memory = 1; " + kByMemory + " ]");
    }
    auto got = s.match({}, c.constraint, "", c.limit);
    EXPECT_EQ(got.Rows.size(), c.rows);
    if (!c.refused) {
      EXPECT_TRUE(got.Err) << got.Err.error().message();
      continue;
    }
    ASSERT_FALSE(got.Err);
    const std::string text = serverText(got.Err);
    EXPECT_NE(text.find("VELMARDB_MATCH_MAX_PAIRS"), std::string::npos) << text;
    EXPECT_NE(text.find("more than 6 candidate pairs"), std::string::npos) << text;
  }
  SetMatchMaxPairs(0);
  EXPECT_EQ(MatchMaxPairs(), kDefaultMatchMaxPairs);
}

}  // namespace
}  // namespace rovel::dbrpc
