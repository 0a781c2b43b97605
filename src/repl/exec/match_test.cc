/*
 * Follows MATCH from SQL text to result rows in two ways. With a scripted answer, the request
 * recorded by the server is decoded field by field and compared with what the statement should
 * send. With Pool, the server holds tables and does the pairing itself, and the returned rows are
 * compared. The server keeps the requests it has received, so a test expecting a single one either
 * clears them first or starts with a fresh server.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_server.h"
#include "rovel/collections/match/match_explain.h"

namespace repl {
namespace {

using testing::column;
using testing::errOf;
using testing::run;
using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

// The arguments of one MatchTables request as they crossed the wire.
struct SentMatch {
  // The constraint selects requests and the filter selects resources.
  std::string requests, resources, keyAttr, constraint, filter;
  int32_t limit = 0;
  std::vector<std::string> usingNames;
};

// The payload carries no field names, so the reads must follow the order of writing. Nothing may
// remain at the end, which catches a field added on the sending side only.
SentMatch decodeMatch(const std::string& payload) {
  dbrpc::reader r(payload);
  SentMatch m;
  m.requests = r.str();
  m.resources = r.str();
  m.keyAttr = r.str();
  m.constraint = r.str();
  m.filter = r.str();
  m.limit = r.i32();
  const int32_t n = r.i32();
  // The count comes from the payload itself, so the loop also ends at the first failed read.
  for (int32_t i = 0; i < n && !r.failed(); i++) m.usingNames.push_back(r.str());
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.remaining(), 0u);
  return m;
}

// Answers every MatchTables with no rows, so that only the request is looked at.
testing::ScriptFn noRows() {
  return [](dbrpc::Request& r, const dbrpc::FrameWriter& w) { w(dbrpc::resp(r.id, dbrpc::kStatusEnd)); };
}

// Sends one item frame per row, its cells in the order request, resource, rank, and then the end
// frame. The closure holds its own copy of the list because it runs after this function has
// returned.
testing::ScriptFn rows(std::vector<std::vector<std::string>> list) {
  return [list](dbrpc::Request& r, const dbrpc::FrameWriter& w) {
    for (const auto& row : list) {
      std::string f = dbrpc::resp(r.id, dbrpc::kStatusItem);
      for (const auto& t : row) dbrpc::putStr(f, t);
      w(std::move(f));
    }
    w(dbrpc::resp(r.id, dbrpc::kStatusEnd));
  };
}

TEST(MatchTest, RequestSentByteForByte) {
  struct Case {
    std::string sql;
    std::string constraint;
    std::string filter;
    int32_t limit;
    std::vector<std::string> usingNames;
  };
  // Spelled out again instead of taken from the executor, so that a change to the text sent shows
  // up here. An escaped quote is one character: 5 + 1 + 3 + 1 + 9 = 19.
  const std::string unclaimed = "State =!= \"Claimed\"";
  ASSERT_EQ(unclaimed.size(), 19u);
  // Without LIMIT the statement sends 1, while LIMIT 0 is sent as it stands. A WHERE joined to
  // another term is put in parentheses, since && binds tighter than || and would otherwise split
  // it. In the last row the SQL holds a real tab and newline, and the constraint must hold them as
  // backslash escapes.
  const std::vector<Case> cases = {
      {"MATCH jobs TO slots", "", "", 1, {}},
      {"MATCH jobs TO slots LIMIT 0", "", "", 0, {}},
      {"MATCH jobs TO slots LIMIT 7", "", "", 7, {}},
      // More than the protocol's 32 bits hold asks for every request there is.
      {"MATCH jobs TO slots LIMIT 99999999999", "", "", INT32_MAX, {}},
      {"MATCH KEY 'job.7' IN jobs TO slots", "Key == \"job.7\"", "", 1, {}},
      {"MATCH KEY 'job.7' IN jobs TO slots WHERE Owner = 'alice'",
       "(Owner == \"alice\") && Key == \"job.7\"", "", 1, {}},
      {"MATCH jobs TO slots WHERE Owner = 'alice'", "Owner == \"alice\"", "", 1, {}},
      {"MATCH jobs TO slots NOPREEMPT", "", unclaimed, 1, {}},
      {"MATCH jobs TO slots NOPREEMPT WHERE TARGET Memory > 1024", "", "(Memory > 1024) && (" + unclaimed + ")",
       1, {}},
      {"MATCH jobs TO slots WHERE TARGET Memory > 1024", "", "Memory > 1024", 1, {}},
      {"MATCH jobs TO slots USING (Cpus, Memory) LIMIT 0", "", "", 0, {"Cpus", "Memory"}},
      // A key holding the constraint language's own characters stays one string literal.
      {"MATCH KEY 'a\"b\\c) || true && {x}' IN jobs TO slots", "Key == \"a\\\"b\\\\c) || true && {x}\"", "", 1, {}},
      {"MATCH KEY 'tab\there\nline' IN jobs TO slots", "Key == \"tab\\there\\nline\"", "", 1, {}},
  };
  ScriptedServer srv;
  srv.Ops().Answer(dbrpc::op::MatchTables, noRows());
  auto e = NewExecutor(srv.Connect());
  for (const Case& c : cases) {
    // Server and executor serve all the cases, so requests left from the previous one would break
    // the count of one below.
    srv.Ops().ClearRequests();
    auto r = run(*e, c.sql);
    ASSERT_TRUE(r) << c.sql << ": " << errOf(r);
    auto sent = srv.Ops().RequestsOf(dbrpc::op::MatchTables);
    ASSERT_EQ(sent.size(), 1u) << c.sql;
    SentMatch m = decodeMatch(sent[0].Payload);
    EXPECT_EQ(m.requests, "jobs") << c.sql;
    EXPECT_EQ(m.resources, "slots") << c.sql;
    // The key attribute is sent with statements that have no KEY as well.
    EXPECT_EQ(m.keyAttr, "Key") << c.sql;
    EXPECT_EQ(m.constraint, c.constraint) << c.sql;
    EXPECT_EQ(m.filter, c.filter) << c.sql;
    EXPECT_EQ(m.limit, c.limit) << c.sql;
    EXPECT_EQ(m.usingNames, c.usingNames) << c.sql;
  }
}

TEST(MatchTest, ConfiguredKeyAttribute) {
  ScriptedServer srv;
  srv.Ops().Answer(dbrpc::op::MatchTables, noRows());
  // The second argument names the key attribute. It has to reach both the separate field and the
  // equality built from KEY.
  auto e = NewExecutor(srv.Connect(), "Name", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, false, PlaceDecide, nullptr, 0, 0);
  ASSERT_TRUE(run(*e, "MATCH KEY 'n1' IN jobs TO slots"));
  auto sent = srv.Ops().RequestsOf(dbrpc::op::MatchTables);
  ASSERT_EQ(sent.size(), 1u);
  SentMatch m = decodeMatch(sent[0].Payload);
  EXPECT_EQ(m.keyAttr, "Name");
  EXPECT_EQ(m.constraint, "Name == \"n1\"");
}

TEST(MatchTest, RowsInServerOrder) {
  ScriptedServer srv;
  // The keys are out of order on purpose, so any sorting on the way would show. One row has no
  // resource, another has a resource but no rank.
  srv.Ops().Answer(dbrpc::op::MatchTables,
                   rows({{"job.2", "slot.1", "3"}, {"job.1", "", ""}, {"job.3", "slot.2", ""}}));
  auto e = NewExecutor(srv.Connect());
  auto r = run(*e, "MATCH jobs TO slots LIMIT 0");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_TRUE(r->IsSelect);
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"Request", "Resource", "Rank"}));
  EXPECT_EQ(column(*r, 0), (std::vector<std::string>{"job.2", "job.1", "job.3"}));
  EXPECT_EQ(column(*r, 1), (std::vector<std::string>{"slot.1", "", "slot.2"}));
  EXPECT_EQ(column(*r, 2), (std::vector<std::string>{"3", "", ""}));
  EXPECT_EQ(r->Affected, 0);
  // MATCH fills rendered cells only. Both record holders must be absent, not merely empty, because
  // output code picks its source by presence.
  EXPECT_FALSE(r->Ads.has_value());
  EXPECT_FALSE(r->Projected.has_value());
}

// The real matching: each resource is given once, the best-ranked first.
struct Pool {
  // Declared before the executor, so that it is destroyed after it.
  ScriptedServer srv;
  std::unique_ptr<Executor> e;
  // The slots differ in what excludes them: slot.1 is claimed, and slot.3 has too little memory
  // for these jobs. slot.3 also has no State, which NOPREEMPT counts as unclaimed. job.3 has no
  // Rank.
  Pool() {
    srv.AddTable("jobs");
    srv.AddTable("slots");
    e = NewExecutor(srv.Connect());
    put("jobs", "job.1", "[ Key = \"job.1\"; Owner = \"alice\"; Requirements = TARGET.Memory >= 1024; Rank = TARGET.Memory ]");
    put("jobs", "job.2", "[ Key = \"job.2\"; Owner = \"bob\"; Requirements = TARGET.Memory >= 1024; Rank = TARGET.Memory ]");
    put("jobs", "job.3", "[ Key = \"job.3\"; Owner = \"alice\"; Requirements = TARGET.Memory >= 1024 ]");
    put("slots", "slot.1", "[ Key = \"slot.1\"; Memory = 4096; State = \"Claimed\"; Requirements = true ]");
    put("slots", "slot.2", "[ Key = \"slot.2\"; Memory = 2048; State = \"Unclaimed\"; Requirements = true ]");
    put("slots", "slot.3", "[ Key = \"slot.3\"; Memory = 512; Requirements = true ]");
  }
  // Fatal assertions need a function returning void and cannot stand in a constructor, hence this
  // helper. A failure ends only this call, not the test.
  void put(std::string_view table, std::string_view key, std::string_view text) {
    ASSERT_TRUE(srv.Put(table, key, text)) << text;
  }
  // A failed statement is reported and gives no rows, so check the size before indexing into the
  // result.
  std::vector<std::vector<std::string>> match(std::string_view sql) {
    auto r = run(*e, sql);
    EXPECT_TRUE(r) << sql << ": " << errOf(r);
    return r ? r->Rows : std::vector<std::vector<std::string>>{};
  }
};

using Rows = std::vector<std::vector<std::string>>;

TEST(MatchTest, PairsOnTheServer) {
  Pool p;
  EXPECT_EQ(p.match("MATCH jobs TO slots").size(), 1u);
  // LIMIT 0 lifts the limit: every request gets a row, with or without a resource.
  const Rows all = p.match("MATCH jobs TO slots LIMIT 0");
  ASSERT_EQ(all.size(), 3u);
  // Two requests ranking the same resource first: the one considered first
  // gets it, the next one its next-ranked free resource, the last none.
  std::set<std::string> given;
  for (const auto& row : all) {
    ASSERT_EQ(row.size(), 3u);
    if (!row[1].empty()) {
      // insert reports false for a resource already in the set, which would mean it was given
      // twice.
      EXPECT_TRUE(given.insert(row[1]).second) << row[1];
    }
  }
  EXPECT_EQ(given, (std::set<std::string>{"slot.1", "slot.2"}));
  // Each statement starts with all resources free, so slot.1 can be given again. The Rank cell
  // shows the value of the request's Rank, here the slot's Memory of 4096.
  EXPECT_EQ(p.match("MATCH KEY 'job.1' IN jobs TO slots"), (Rows{{"job.1", "slot.1", "4096"}}));
  EXPECT_EQ(p.match("MATCH KEY 'job.1' IN jobs TO slots NOPREEMPT"), (Rows{{"job.1", "slot.2", "2048"}}));
  EXPECT_EQ(p.match("MATCH KEY 'job.1' IN jobs TO slots WHERE TARGET Memory < 3000"),
            (Rows{{"job.1", "slot.2", "2048"}}));
  // A request without a rank shows an empty Rank cell.
  EXPECT_EQ(p.match("MATCH KEY 'job.3' IN jobs TO slots NOPREEMPT"), (Rows{{"job.3", "slot.2", ""}}));
  // No free resource left: the request still has its row.
  EXPECT_EQ(p.match("MATCH KEY 'job.1' IN jobs TO slots NOPREEMPT WHERE TARGET Memory > 3000"),
            (Rows{{"job.1", "", ""}}));
  // No request is selected, so there is no row at all, unlike a selected request that finds no
  // resource.
  EXPECT_EQ(p.match("MATCH KEY 'job.9' IN jobs TO slots"), Rows{});
  EXPECT_EQ(p.match("MATCH KEY 'job.1' IN jobs TO slots WHERE Owner = 'bob'"), Rows{});
}

TEST(MatchTest, KeysAreMatchedAsThemselves) {
  Pool p;
  // Read as part of the constraint, the tail "|| true" would select every request; as a string
  // literal it selects this one.
  const std::string odd = "we\"ird\\key && {x} || true";
  p.put("jobs", odd,
        "[ Key = " + quoteRovel(odd) + "; Requirements = TARGET.Memory >= 1024; Rank = TARGET.Memory ]");
  EXPECT_EQ(p.match("MATCH KEY 'we\"ird\\key && {x} || true' IN jobs TO slots"), (Rows{{odd, "slot.1", "4096"}}));
  const std::string lines = "tab\there\nline";
  p.put("jobs", lines, "[ Key = " + quoteRovel(lines) + "; Requirements = true ]");
  // This request has no Rank, so which slot it gets is left open and only the row and its key are
  // checked.
  EXPECT_EQ(p.match("MATCH KEY 'tab\there\nline' IN jobs TO slots").size(), 1u);
  EXPECT_EQ(p.match("MATCH KEY 'tab\there\nline' IN jobs TO slots")[0][0], lines);
}

// MATCH is no part of a transaction: it reads committed records only.
TEST(MatchTest, OpenTransactionUnseen) {
  Pool p;
  ASSERT_TRUE(run(*p.e, "BEGIN"));
  auto ins = run(*p.e, "INSERT INTO jobs (Key, Requirements) VALUES ('job.new', true)");
  ASSERT_TRUE(ins) << errOf(ins);
  // The insert came from this same executor, and even its own uncommitted record is not seen.
  EXPECT_EQ(p.match("MATCH KEY 'job.new' IN jobs TO slots"), Rows{});
  EXPECT_TRUE(p.e->InTransaction());
  ASSERT_TRUE(run(*p.e, "COMMIT"));
  const Rows after = p.match("MATCH KEY 'job.new' IN jobs TO slots");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0][0], "job.new");
  // Requirements is true and there is no Rank, so some slot must be given, but not a particular
  // one.
  EXPECT_FALSE(after[0][1].empty());
}

TEST(MatchTest, ServerErrorsUnchanged) {
  Pool p;
  EXPECT_EQ(errOf(run(*p.e, "MATCH nojobs TO slots")), "dbrpc: no such table: nojobs");
  EXPECT_EQ(errOf(run(*p.e, "MATCH jobs TO noslots")), "dbrpc: no such table: noslots");
  p.srv.Ops().Refuse(dbrpc::op::MatchTables);
  EXPECT_EQ(errOf(run(*p.e, "MATCH jobs TO slots")), "dbrpc: bad request");
}

TEST(MatchTest, ExplainSendsTheSameConstraints) {
  Pool p;
  // MatchExplain takes a parsed statement, so run is bypassed. USING and LIMIT are present
  // although the explain request carries neither.
  auto s = Parse("MATCH KEY 'job.1' IN jobs TO slots USING (Owner) NOPREEMPT WHERE TARGET Memory > 1000 LIMIT 5");
  ASSERT_TRUE(s);
  auto x = p.e->MatchExplain(**s);
  ASSERT_TRUE(x) << x.error().message();
  EXPECT_TRUE(x->HasRequirements);
  // Counts the whole table, although the filter leaves only slot.2.
  EXPECT_EQ(x->TotalResources, 3);
  auto sent = p.srv.Ops().RequestsOf(dbrpc::op::MatchExplain);
  ASSERT_EQ(sent.size(), 1u);
  dbrpc::reader r(sent[0].Payload);
  // The order differs from MatchTables: each table name is followed directly by its constraint.
  EXPECT_EQ(r.str(), "jobs");
  EXPECT_EQ(r.str(), "Key == \"job.1\"");
  EXPECT_EQ(r.str(), "slots");
  EXPECT_EQ(r.str(), "(Memory > 1000) && (State =!= \"Claimed\")");
  EXPECT_FALSE(r.failed());

  auto none = Parse("MATCH jobs TO slots WHERE Owner = 'carol'");
  ASSERT_TRUE(none);
  // Selecting no request is an error here, whereas MATCH itself answers with no rows.
  auto err = p.e->MatchExplain(**none);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "dbrpc: no request ad matches Owner == \"carol\"");
}

}  // namespace
}  // namespace repl
