// INSERT, UPDATE and DELETE over the scripted peer: the writes sent (operation and
// arguments, byte for byte), the records stored, the notes and counts, and the
// apply-batch path.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_server.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace repl {
namespace {

using testing::errOf;
using testing::run;
using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

// The texts of a transaction write: the transaction id, then the arguments.
std::vector<std::string> writeArgs(const testing::Recorded& rec) {
  dbrpc::reader r(rec.Payload);
  (void)r.u64();
  std::vector<std::string> out;
  while (r.remaining() > 0 && !r.failed()) out.push_back(r.str());
  EXPECT_FALSE(r.failed());
  return out;
}

// Whether the stored record under key equals the bracketed text.
::testing::AssertionResult stored(ScriptedServer& srv, std::string_view table, std::string_view key,
                                  std::string_view want) {
  auto got = srv.Table(table)->LookupRovel(key);
  if (!got) return ::testing::AssertionFailure() << "no record " << key;
  auto gotRec = rovel::Rovel::FromAST(*got);
  auto wantTree = rovel::parser::ParseRovel(want);
  if (!wantTree) return ::testing::AssertionFailure() << "bad expectation: " << wantTree.error().message();
  auto wantRec = rovel::Rovel::FromAST(*wantTree);
  if (rovel::Rovel::Equal(gotRec.get(), wantRec.get())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "stored " << gotRec->String() << ", want " << wantRec->String();
}

struct Peer {
  ScriptedServer srv;
  std::shared_ptr<dbrpc::Client> client = srv.Connect();
  std::unique_ptr<Executor> e = NewExecutor(client);
  Peer() { srv.AddTable("t"); }
};

TEST(WritesTest, KeyFromLiteral) {
  EXPECT_EQ(keyFromLiteral(" \"job.1\" "), "job.1");
  EXPECT_EQ(keyFromLiteral("\"say \\\"hi\\\"\""), "say \"hi\"");
  EXPECT_EQ(keyFromLiteral("\"a\\b\""), "a\\b");
  EXPECT_EQ(keyFromLiteral("17"), "17");
  EXPECT_EQ(keyFromLiteral(" 1 + 2\t"), "1 + 2");
  EXPECT_EQ(keyFromLiteral("\""), "\"");
  EXPECT_EQ(keyFromLiteral("\"\""), "");
}

TEST(WritesTest, InsertWithKey) {
  Peer p;
  auto r = run(*p.e, "INSERT INTO t (Key, Owner) VALUES ('job.1', 'alice')");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_FALSE(r->IsSelect);
  EXPECT_EQ(r->Affected, 1);
  EXPECT_EQ(r->Note, "INSERT 1 (key job.1)");
  auto writes = p.srv.Ops().RequestsOf(dbrpc::op::NewRovel);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writeArgs(writes[0]), (std::vector<std::string>{"job.1", "Key = \"job.1\"\nOwner = \"alice\"\n"}));
  EXPECT_TRUE(stored(p.srv, "t", "job.1", R"([ Key = "job.1"; Owner = "alice" ])"));
  // A key written as an expression, not a string, is its own text; names match
  // the key attribute whatever their case.
  r = run(*p.e, "INSERT INTO t (key, n) VALUES (17, 1)");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "INSERT 1 (key 17)");
  EXPECT_TRUE(stored(p.srv, "t", "17", "[ key = 17; n = 1 ]"));
  // The last key column wins.
  r = run(*p.e, "INSERT INTO t (Key, KEY) VALUES ('a', 'b')");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "INSERT 1 (key b)");
  EXPECT_EQ(errOf(run(*p.e, "INSERT INTO t (Key) VALUES ('')")), "INSERT: empty primary key");
  EXPECT_EQ(p.srv.Ops().RequestsOf(dbrpc::op::NewRovel).size(), 3u);
}

// Values holding the characters of both record syntaxes are stored as written, by
// INSERT and by UPDATE, as literals and inside expressions.
TEST(WritesTest, HostileTextStoredAsItself) {
  Peer p;
  struct {
    std::string sql;  // the SQL literal's content is the value
    std::string value;
  } cases[] = {
      {"say \"hi\"", "say \"hi\""},
      {"it''s", "it's"},
      {"back\\slash\\in", "back\\slash\\in"},
      {"\\\"", "\\\""},
      {"{ braces } [ and ]; x = 1", "{ braces } [ and ]; x = 1"},
      {"a && b || !c", "a && b || !c"},
      {"tab\there", "tab\there"},
      {"' OR 1 = 1; --", "' OR 1 = 1; --"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string key = "k" + std::to_string(i++);
    const std::string lit = "'" + c.sql + "'";
    if (c.sql == "' OR 1 = 1; --") continue;  // not one SQL literal; below
    auto r = run(*p.e, "INSERT INTO t (Key, S, E) VALUES ('" + key + "', " + lit + ", " + lit + " + '')");
    ASSERT_TRUE(r) << errOf(r);
    r = run(*p.e, "UPDATE t SET U = " + lit + ", V = " + lit + " + '' WHERE Key = '" + key + "'");
    ASSERT_TRUE(r) << errOf(r);
    EXPECT_EQ(r->Note, "UPDATE 1");
    auto got = p.srv.Table("t")->LookupRovel(key);
    ASSERT_TRUE(got);
    auto rec = rovel::Rovel::FromAST(*got);
    for (const char* attr : {"S", "U"}) {
      auto v = rec->Lookup(attr);
      ASSERT_TRUE(v) << attr;
      EXPECT_EQ(v->String(), rovel::ast::QuoteString(c.value)) << attr;
    }
  }
  // A key with quotes and a backslash is the key the record is stored under.
  auto r = run(*p.e, "INSERT INTO t (Key, S) VALUES ('it''s \"x\" \\', 1)");
  EXPECT_EQ(errOf(r), "string value cannot be written in old-Rovel format: it contains a newline, or ends in a backslash");
  r = run(*p.e, "INSERT INTO t (Key, S) VALUES ('it''s \"x\" \\ y', 1)");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "INSERT 1 (key it's \"x\" \\ y)");
  EXPECT_TRUE(stored(p.srv, "t", "it's \"x\" \\ y", R"([ Key = "it's \"x\" \\ y"; S = 1 ])"));
  r = run(*p.e, "DELETE FROM t WHERE Key = 'it''s \"x\" \\ y'");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "DELETE 1");
  // What the old syntax cannot hold is refused before anything is sent.
  p.srv.Ops().ClearRequests();
  for (const char* sql : {"UPDATE t SET U = 'ends\\'", "UPDATE t SET U = 'a\nb'", "INSERT INTO t (Key, S) VALUES ('k', 'a\nb' + '')",
                          "INSERT INTO t (Key) VALUES ('a\rb')"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(errOf(run(*p.e, sql)),
              "string value cannot be written in old-Rovel format: it contains a newline, or ends in a backslash");
  }
  EXPECT_TRUE(p.srv.Ops().Requests().empty());
}

TEST(WritesTest, GeneratedKeys) {
  Peer p;
  auto r = run(*p.e, "INSERT INTO t (Owner) VALUES ('alice')");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "INSERT 1 (key row-1)");
  auto writes = p.srv.Ops().RequestsOf(dbrpc::op::NewRovel);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writeArgs(writes[0]), (std::vector<std::string>{"row-1", "Owner = \"alice\"\nKey = \"row-1\"\n"}));
  r = run(*p.e, "INSERT INTO t (Owner) VALUES ('bob')");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "INSERT 1 (key row-2)");
  EXPECT_TRUE(stored(p.srv, "t", "row-1", R"([ Owner = "alice"; Key = "row-1" ])"));

  // A new session skips the numbers that earlier ones took, and finds the end of a
  // long run without a lookup per row.
  for (int i = 3; i <= 1000; i++) ASSERT_TRUE(p.srv.Put("t", "row-" + std::to_string(i), "[ n = 1 ]"));
  p.srv.Ops().ClearRequests();
  auto next = NewExecutor(p.client);
  r = run(*next, "INSERT INTO t (Owner) VALUES ('carol')");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "INSERT 1 (key row-1001)");
  EXPECT_LE(p.srv.Ops().RequestsOf(dbrpc::op::LookupRovel).size(), 24u);
  EXPECT_TRUE(stored(p.srv, "t", "row-2", R"([ Owner = "bob"; Key = "row-2" ])"));
  p.srv.Ops().ClearRequests();
  r = run(*next, "INSERT INTO t (Owner) VALUES ('dave')");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "INSERT 1 (key row-1002)");
  EXPECT_EQ(p.srv.Ops().RequestsOf(dbrpc::op::LookupRovel).size(), 1u);

  // The key attribute as configured names the generated key.
  auto named = NewExecutor(p.client, "Name", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           false, PlaceDecide, nullptr, 0, 0);
  r = run(*named, "INSERT INTO t (Owner) VALUES ('erin')");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "INSERT 1 (key row-1003)");
  EXPECT_TRUE(stored(p.srv, "t", "row-1003", R"([ Owner = "erin"; Name = "row-1003" ])"));
}

TEST(WritesTest, CallerKeyGenerator) {
  Peer p;
  std::vector<std::string> keys = {"taken", "fresh", "two\nlines", "ends\\", ""};
  size_t next = 0;
  auto e = NewExecutor(p.client, "", [&] { return keys[next++ % keys.size()]; }, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, false, PlaceDecide, nullptr, 0, 0);
  ASSERT_TRUE(p.srv.Put("t", "taken", "[ n = 1 ]"));
  auto r = run(*e, "INSERT INTO t (Owner) VALUES ('alice')");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "INSERT 1 (key fresh)");
  EXPECT_TRUE(stored(p.srv, "t", "taken", "[ n = 1 ]"));
  EXPECT_EQ(errOf(run(*e, "INSERT INTO t (Owner) VALUES ('alice')")),
            "INSERT: generated key \"two\\nlines\" cannot be written in old-Rovel format");
  EXPECT_EQ(errOf(run(*e, "INSERT INTO t (Owner) VALUES ('alice')")),
            "INSERT: generated key \"ends\\\\\" cannot be written in old-Rovel format");
  EXPECT_EQ(errOf(run(*e, "INSERT INTO t (Owner) VALUES ('alice')")), "INSERT: empty primary key");

  auto same = NewExecutor(p.client, "", [] { return std::string("taken"); }, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, false, PlaceDecide, nullptr, 0, 0);
  EXPECT_EQ(errOf(run(*same, "INSERT INTO t (Owner) VALUES ('alice')")),
            "INSERT: generated key \"taken\" and 15 before it already exist");
  EXPECT_TRUE(stored(p.srv, "t", "taken", "[ n = 1 ]"));
}

// Two sessions taking the same number: the later commit conflicts; nothing is
// overwritten.
TEST(WritesTest, RacingGeneratedKeysConflict) {
  Peer p;
  auto other = NewExecutor(p.client);
  ASSERT_TRUE(run(*p.e, "BEGIN"));
  auto r = run(*p.e, "INSERT INTO t (Owner) VALUES ('alice')");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "INSERT 1 (key row-1)");
  r = run(*other, "INSERT INTO t (Owner) VALUES ('bob')");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "INSERT 1 (key row-1)");
  r = run(*p.e, "COMMIT");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rovel-db: 1 key(s) conflicted: [row-1]");
  EXPECT_TRUE(stored(p.srv, "t", "row-1", R"([ Owner = "bob"; Key = "row-1" ])"));

}

// What the generated keys rely on: a key looked up in a server transaction and
// then written there conflicts at commit when another writer committed it after
// the lookup, though the write itself came later.
TEST(WritesTest, LookupInTransactionMakesALaterCommitConflict) {
  Peer p;
  const auto ctx = base::Context::Background();
  auto mine = dbrpc::BeginTable(p.client, ctx, "t");
  ASSERT_TRUE(mine) << mine.error().message();
  auto seen = mine->LookupRovel(ctx, "row-1");
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_FALSE(seen->Found);
  auto r = run(*NewExecutor(p.client), "INSERT INTO t (Owner) VALUES ('bob')");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "INSERT 1 (key row-1)");
  ASSERT_TRUE(mine->NewRovel(ctx, "row-1", "Owner = \"alice\"\n"));
  auto st = mine->Commit(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rovel-db: 1 key(s) conflicted: [row-1]");
  EXPECT_TRUE(stored(p.srv, "t", "row-1", R"([ Owner = "bob"; Key = "row-1" ])"));
}

TEST(WritesTest, Update) {
  Peer p;
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(p.srv.Put("t", k, "[ n = 1; m = 2 ]"));
  auto r = run(*p.e, "UPDATE t SET n = m + 1, s = 'x' WHERE m == 2");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Affected, 3);
  EXPECT_EQ(r->Note, "UPDATE 3");
  auto sets = p.srv.Ops().RequestsOf(dbrpc::op::SetAttribute);
  ASSERT_EQ(sets.size(), 6u);
  // Key by key in the order found, each key's assignments in statement order.
  std::set<std::string> keys;
  for (size_t i = 0; i < sets.size(); i += 2) {
    auto first = writeArgs(sets[i]);
    ASSERT_EQ(first.size(), 3u);
    keys.insert(first[0]);
    EXPECT_EQ(first, (std::vector<std::string>{first[0], "n", "m + 1"}));
    EXPECT_EQ(writeArgs(sets[i + 1]), (std::vector<std::string>{first[0], "s", "\"x\""}));
  }
  EXPECT_EQ(keys, (std::set<std::string>{"a", "b", "c"}));
  // The expression is stored, not its value.
  EXPECT_TRUE(stored(p.srv, "t", "c", R"([ n = m + 1; m = 2; s = "x" ])"));
  // Without WHERE every record; the lookup asked for all of them.
  p.srv.Ops().ClearRequests();
  r = run(*p.e, "UPDATE t SET m = 3");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "UPDATE 3");
  // Nothing matched: no write and no transaction.
  p.srv.Ops().ClearRequests();
  r = run(*p.e, "UPDATE t SET m = 4 WHERE m == 99");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Affected, 0);
  EXPECT_EQ(r->Note, "UPDATE 0");
  EXPECT_TRUE(p.srv.Ops().RequestsOf(dbrpc::op::Begin).empty());
  // The key attribute is refused under its configured name, before any read.
  p.srv.Ops().ClearRequests();
  EXPECT_EQ(errOf(run(*p.e, "UPDATE t SET KEY = 1")), "cannot UPDATE the key attribute \"Key\"");
  EXPECT_TRUE(p.srv.Ops().Requests().empty());
  // A refused write is wrapped; nothing of the statement stays.
  p.srv.Ops().Refuse(dbrpc::op::SetAttribute);
  EXPECT_EQ(errOf(run(*p.e, "UPDATE t SET m = 5")), "updating: dbrpc: bad request");
  EXPECT_TRUE(stored(p.srv, "t", "a", "[ n = m + 1; m = 3; s = \"x\" ]"));
  // A failed lookup comes back unchanged.
  p.srv.Ops().Refuse(dbrpc::op::QueryKeys);
  EXPECT_EQ(errOf(run(*p.e, "UPDATE t SET m = 5")), "dbrpc: bad request");
}

// A statement of one write sends it and its Commit together: the requests after
// Begin are the write and Commit, never an Abort, and a refused write or Commit
// is the statement's error with nothing of it stored.
TEST(WritesTest, OneWriteLeavesWithItsCommit) {
  struct tc {
    const char* name;
    const char* sql;
    dbrpc::op write;
    std::optional<dbrpc::op> refuse;  // refused by the server
    const char* err;                  // empty: it succeeds
    const char* key;
    const char* want;  // the record under key afterwards; empty: none
  };
  const tc cases[] = {
      {"update", "UPDATE t SET m = 7 WHERE n == 1", dbrpc::op::SetAttribute, std::nullopt, "", "a",
       "[ n = 1; m = 7 ]"},
      {"update refused", "UPDATE t SET m = 7 WHERE n == 1", dbrpc::op::SetAttribute, dbrpc::op::SetAttribute,
       "updating: dbrpc: bad request", "a", "[ n = 1; m = 2 ]"},
      {"update, commit refused", "UPDATE t SET m = 7 WHERE n == 1", dbrpc::op::SetAttribute, dbrpc::op::Commit,
       "updating: dbrpc: bad request", "a", "[ n = 1; m = 2 ]"},
      {"insert", "INSERT INTO t (Key, n) VALUES ('b', 5)", dbrpc::op::NewRovel, std::nullopt, "", "b",
       "[ Key = \"b\"; n = 5 ]"},
      {"insert refused", "INSERT INTO t (Key, n) VALUES ('b', 5)", dbrpc::op::NewRovel, dbrpc::op::NewRovel,
       "dbrpc: bad request", "b", ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p;
    ASSERT_TRUE(p.srv.Put("t", "a", "[ n = 1; m = 2 ]"));
    if (c.refuse) p.srv.Ops().Refuse(*c.refuse);
    auto r = run(*p.e, c.sql);
    if (*c.err == '\0') {
      ASSERT_TRUE(r) << errOf(r);
      EXPECT_EQ(r->Affected, 1);
    } else {
      EXPECT_EQ(errOf(r), c.err);
    }
    if (*c.want == '\0') {
      EXPECT_FALSE(p.srv.Table("t")->LookupRovel(c.key));
    } else {
      EXPECT_TRUE(stored(p.srv, "t", c.key, c.want));
    }
    std::vector<dbrpc::op> after;
    bool begun = false;
    for (const auto& rec : p.srv.Ops().Requests()) {
      begun = begun || rec.Op == dbrpc::op::Begin;
      if (begun && rec.Op != dbrpc::op::Begin) after.push_back(rec.Op);
    }
    EXPECT_EQ(after, (std::vector<dbrpc::op>{c.write, dbrpc::op::Commit}));
  }
}

// Sessions updating their own rows and one shared row at once: every
// acknowledged update is stored in its session's order, and a lost race on the
// shared row is reported as a conflict, never as another error or a success
// that was not stored.
TEST(WritesTest, ConcurrentOneRowUpdatesKeepEveryAcknowledgedCommit) {
  constexpr int kSessions = 8, kEach = 40;
  ScriptedServer srv;
  srv.AddTable("t");
  // The key attribute holds the row key, so that the rows are found by key.
  auto row = [](const std::string& key, const std::string& v) { return "[ Key = \"" + key + "\"; v = " + v + " ]"; };
  for (int s = 0; s < kSessions; s++) ASSERT_TRUE(srv.Put("t", "own" + std::to_string(s), row("own" + std::to_string(s), "0")));
  ASSERT_TRUE(srv.Put("t", "shared", row("shared", "0")));
  std::vector<std::set<std::string>> acked(kSessions);
  std::vector<std::string> errs(kSessions);
  // Connected here: the scripted server takes one connection at a time.
  std::vector<std::unique_ptr<Executor>> execs;
  for (int s = 0; s < kSessions; s++) execs.push_back(NewExecutor(srv.Connect()));
  std::vector<std::thread> ts;
  for (int s = 0; s < kSessions; s++) {
    ts.emplace_back([&, s] {
      Executor* e = execs[static_cast<size_t>(s)].get();
      const std::string own = "own" + std::to_string(s);
      for (int i = 1; i <= kEach; i++) {
        const std::string v = std::to_string(s * 1000 + i);
        auto r = run(*e, "UPDATE t SET v = " + v + " WHERE Key == \"" + own + "\"");
        if (!r || r->Affected != 1) {
          errs[s] = "own: " + (r ? std::string("affected ") + std::to_string(r->Affected) : errOf(r));
          return;
        }
        r = run(*e, "UPDATE t SET v = " + v + " WHERE Key == \"shared\"");
        if (r) {
          acked[s].insert(v);
        } else if (errOf(r).find("conflict") == std::string::npos) {
          errs[s] = "shared: " + errOf(r);
          return;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (int s = 0; s < kSessions; s++) {
    EXPECT_EQ(errs[s], "") << "session " << s;
    const std::string own = "own" + std::to_string(s);
    EXPECT_TRUE(stored(srv, "t", own, row(own, std::to_string(s * 1000 + kEach))))
        << "session " << s;
    all.insert(acked[s].begin(), acked[s].end());
  }
  ASSERT_FALSE(all.empty());
  const bool oneOfThem = std::any_of(all.begin(), all.end(),
                                     [&](const std::string& v) { return bool(stored(srv, "t", "shared", row("shared", v))); });
  EXPECT_TRUE(oneOfThem);
}

// Stored unevaluated, an expression reading its own new value could only evaluate
// to error and the old value would be lost: such an UPDATE is refused before any
// read, and one whose expressions only read other attributes runs.
TEST(WritesTest, UpdateReadingItsOwnNewValueIsRefused) {
  struct Case {
    const char* sql;
    const char* err;  // empty: runs
  };
  const Case cases[] = {
      {"UPDATE t SET n = n + 1", "UPDATE: SET n = n + 1 stores an expression that reads n itself, which evaluates to "
                                 "error once stored; set the new value as a literal"},
      {"UPDATE t SET N = MY.n * 2 WHERE m == 2",
       "UPDATE: SET N = MY.n * 2 stores an expression that reads N itself, which evaluates to error once stored; set "
       "the new value as a literal"},
      {"UPDATE t SET a = b, b = a", "UPDATE: SET a = b, b = a store expressions that read each other, which "
                                    "evaluates to error once stored; set the new value as a literal"},
      {"UPDATE t SET x = 1, a = b + x, b = c, c = a",
       "UPDATE: SET a = b + x, b = c, c = a store expressions that read each other, which evaluates to error once "
       "stored; set the new value as a literal"},
      {"UPDATE t SET a = b, b = c, c = 1", ""},
      {"UPDATE t SET n = m + 1", ""},
      {"UPDATE t SET n = 'n + 1'", ""},
      {"UPDATE t SET n = TARGET.n + 1", ""},
  };
  for (const auto& c : cases) {
    Peer p;
    ASSERT_TRUE(p.srv.Put("t", "a", "[ n = 1; m = 2 ]"));
    p.srv.Ops().ClearRequests();
    auto r = run(*p.e, c.sql);
    if (*c.err) {
      EXPECT_EQ(errOf(r), c.err) << c.sql;
      EXPECT_TRUE(p.srv.Ops().Requests().empty()) << c.sql;
    } else {
      EXPECT_TRUE(r) << c.sql << ": " << errOf(r);
    }
  }
  // A long chain of assignments is walked without deep recursion.
  std::string chain = "UPDATE t SET a0 = a1";
  for (int i = 1; i < 20000; ++i) chain += ", a" + std::to_string(i) + " = a" + std::to_string(i + 1);
  chain += ", a20000 = a0";
  Peer p;
  auto r = run(*p.e, chain);
  ASSERT_FALSE(r);
  EXPECT_NE(errOf(r).find("store expressions that read each other"), std::string::npos);
}

TEST(WritesTest, Delete) {
  Peer p;
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(p.srv.Put("t", k, "[ n = 1 ]"));
  ASSERT_TRUE(p.srv.Put("t", "d", "[ n = 2 ]"));
  auto r = run(*p.e, "DELETE FROM t WHERE n == 2");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Affected, 1);
  EXPECT_EQ(r->Note, "DELETE 1");
  r = run(*p.e, "DELETE FROM t");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "DELETE 3");
  // One server delete each, the constraint "true" when there is no WHERE.
  auto dels = p.srv.Ops().RequestsOf(dbrpc::op::DeleteWhere);
  ASSERT_EQ(dels.size(), 2u);
  dbrpc::reader d(dels[1].Payload);
  EXPECT_EQ(d.str(), "t");
  EXPECT_EQ(d.str(), "true");
  EXPECT_TRUE(p.srv.Ops().RequestsOf(dbrpc::op::Begin).empty());
  p.srv.Ops().Refuse(dbrpc::op::DeleteWhere);
  EXPECT_EQ(errOf(run(*p.e, "DELETE FROM t")), "deleting: dbrpc: bad request");
  // A blank condition is sent as "true".
  p.srv.Ops().Serve(dbrpc::op::DeleteWhere);
  Statement blank;
  blank.Kind = StmtDelete;
  blank.Table = "t";
  blank.Where = " \t ";
  auto r2 = p.e->Exec(blank);
  ASSERT_TRUE(r2) << errOf(r2);
  dels = p.srv.Ops().RequestsOf(dbrpc::op::DeleteWhere);
  dbrpc::reader last(dels.back().Payload);
  EXPECT_EQ(last.str(), "t");
  EXPECT_EQ(last.str(), "true");
}

// With an apply-batch callback the writes of one statement go to it as one list.
TEST(WritesTest, ApplyBatchPath) {
  ScriptedServer srv;
  srv.AddTable("t");
  for (const char* k : {"a", "b"}) ASSERT_TRUE(srv.Put("t", k, "[ n = 1 ]"));
  auto client = srv.Connect();
  std::vector<std::vector<WriteOp>> batches;
  std::vector<std::string> tables;
  auto e = NewExecutor(
      client, "", nullptr,
      [&](std::string_view table, const std::vector<WriteOp>& ops) -> base::Status {
        batches.push_back(ops);
        tables.emplace_back(table);
        return {};
      },
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, PlaceDecide, nullptr, 0, 0);
  ASSERT_TRUE(srv.Put("t", "row-1", "[ n = 1 ]"));
  auto r = run(*e, "INSERT INTO t (Owner) VALUES ('alice')");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "INSERT 1 (key row-2)");
  r = run(*e, "UPDATE t SET n = 2 WHERE n == 1");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "UPDATE 3");
  r = run(*e, "DELETE FROM t WHERE n == 1");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "DELETE 3");
  ASSERT_EQ(batches.size(), 3u);
  ASSERT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(batches[0][0].Kind, WriteNew);
  EXPECT_EQ(batches[0][0].Key, "row-2");
  EXPECT_EQ(batches[0][0].Value, "Owner = \"alice\"\nKey = \"row-2\"\n");
  ASSERT_EQ(batches[1].size(), 3u);
  EXPECT_EQ(batches[1][2].Kind, WriteSet);
  EXPECT_EQ(batches[1][2].Name, "n");
  EXPECT_EQ(batches[1][2].Value, "2");
  ASSERT_EQ(batches[2].size(), 3u);
  EXPECT_EQ(batches[2][0].Kind, WriteDestroy);
  // Each batch names the statement's table.
  EXPECT_EQ(tables, (std::vector<std::string>{"t", "t", "t"}));
  EXPECT_TRUE(srv.Ops().RequestsOf(dbrpc::op::NewRovel).empty());
  EXPECT_TRUE(srv.Ops().RequestsOf(dbrpc::op::DeleteWhere).empty());

  // Inside a transaction a generated key is staged with the rest; a write to a
  // second table is refused before any lookup.
  batches.clear();
  ASSERT_TRUE(run(*e, "BEGIN"));
  r = run(*e, "INSERT INTO t (Owner) VALUES ('bob')");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "INSERT 1 (key row-3)");
  srv.Ops().ClearRequests();
  EXPECT_EQ(errOf(run(*e, "INSERT INTO u (Owner) VALUES ('carol')")),
            "this transaction is writing to table \"t\"; a transaction cannot span tables (COMMIT or ROLLBACK "
            "before writing to \"u\")");
  EXPECT_TRUE(srv.Ops().Requests().empty());
  EXPECT_TRUE(batches.empty());
  ASSERT_TRUE(run(*e, "COMMIT"));
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(batches[0][0].Value, "Owner = \"bob\"\nKey = \"row-3\"\n");
}

}  // namespace
}  // namespace repl
