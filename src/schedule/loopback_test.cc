// The loopback runner over a real in-process database server.
#include "schedule/loopback.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "rovel/db/catalog.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "server/service.h"

namespace schedule {
namespace {

// Flattens a result to one string so that a test can compare messages. Success becomes "(no
// error)", so an EXPECT_NE against that text asserts that the run failed, whatever its message.
std::string errOf(const base::Result<int64_t>& r) { return r ? "(no error)" : r.error().message(); }

rovel::ast::RovelPtr parse(std::string_view text) {
  auto r = rovel::parser::ParseRovel(text);
  // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. Text
  // that does not parse fails the test but still returns null to the caller.
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : nullptr;
}

class LoopbackRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal. The member dir is set only after it succeeds, so TearDown never
    // removes a path that was not created.
    char tmpl[] = "/tmp/loopback_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    server::ServiceConfig cfg;
    cfg.Dir = dir;
    // Grants every request, which leaves the gate passed to runner() as the setting that varies
    // between tests.
    cfg.Authorize = [](const std::string&, const std::string&, const std::string&) { return true; };
    auto s = server::Service::New(std::move(cfg));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    service = std::move(*s);
    auto& cat = service->catalog();
    auto jobs = cat.CreateTable("jobs");
    ASSERT_TRUE(jobs.has_value());
    // Two jobs for alice and one for bob: grouped by Owner they give "alice 2" and "bob 1", the
    // rows the tests expect.
    ASSERT_TRUE((*jobs)->Put("1.0", parse(R"([ Owner = "alice"; Cpus = 2 ])")).has_value());
    ASSERT_TRUE((*jobs)->Put("2.0", parse(R"([ Owner = "alice"; Cpus = 4 ])")).has_value());
    ASSERT_TRUE((*jobs)->Put("3.0", parse(R"([ Owner = "bob"; Cpus = 1 ])")).has_value());
    auto hist = cat.CreateArchiveTable("history", {});
    ASSERT_TRUE(hist.has_value());
    // The archive holds an owner that jobs lacks, so a "carol" row in summary can only have come
    // from history.
    ASSERT_TRUE((*hist)->Append(parse(R"([ Owner = "carol"; Cpus = 8 ])")).has_value());
    auto summary = cat.CreateTable("summary");
    ASSERT_TRUE(summary.has_value());
    ASSERT_TRUE((*summary)->SetPrimaryKey({"Owner"}).has_value());
  }
  void TearDown() override {
    // The service is null when SetUp stopped early or a test has reset it. It is closed and
    // released before its directory is deleted.
    if (service) (void)service->Close();
    service.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // The options a scheduled run gets, with the table gate replaced when set.
  Runner runner(std::function<bool(std::string_view)> gate = nullptr) {
    rovel::dbrpc::ServeOptions o;
    o.TableWritable = std::move(gate);
    // The runner holds this server weakly, so the fixture's service must stay open for a run to
    // succeed.
    return LoopbackRunner(std::move(o), service->rpcServer());
  }

  // The source is passed separately and must name the table the statement reads: the runner
  // compares it with the archive tables to decide whether a shutdown may cancel the statement.
  static Definition def(std::string statement, std::string source) {
    Definition d;
    d.Name = "hourly";
    d.Statement = std::move(statement);
    d.Source = std::move(source);
    d.Target = "summary";
    d.Dialect = "rovel";
    return d;
  }

  // The statement parsed here stands for the scheduler's checked copy. The runner tests its kind,
  // then parses d.Statement again and executes that second parse.
  base::Result<int64_t> run(const Runner& r, const base::ContextPtr& ctx, const Definition& d) {
    auto stmt = repl::Parse(d.Statement);
    EXPECT_TRUE(stmt.has_value()) << d.Statement;
    if (!stmt) return std::unexpected(stmt.error());
    return r(ctx, d, **stmt);
  }

  // The summary rows as "Owner n", sorted.
  std::vector<std::string> summary() {
    std::vector<std::string> out;
    // Reads the catalogue directly rather than through a session, so it shows what was stored,
    // even after a failed run.
    auto [t, found] = service->catalog().Table("summary");
    EXPECT_TRUE(found);
    if (!found) return out;
    for (const auto& key : t->Keys()) {
      auto r = t->LookupRovel(key);
      if (!r) continue;
      auto rec = rovel::Rovel::FromAST(*r);
      // A row without a usable Owner or n shows up as "?" or -1, so it breaks the comparison
      // instead of going unnoticed.
      out.push_back(rec->EvaluateAttrString("Owner").value_or("?") + " " +
                    std::to_string(rec->EvaluateAttrInt("n").value_or(-1)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir;
  std::unique_ptr<server::Service> service;
};

// The alias n is the attribute that summary() reads, so both have to change together.
const std::string kFromJobs = "INSERT INTO summary SELECT Owner, COUNT(*) AS n FROM jobs GROUP BY Owner";
const std::string kFromHistory = "INSERT INTO summary SELECT Owner, COUNT(*) AS n FROM history GROUP BY Owner";

TEST_F(LoopbackRunnerTest, InsertSelectWritesRows) {
  auto got = run(runner(), base::Context::Background(), def(kFromJobs, "jobs"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The count is of rows written, not rows read: three jobs fall into two groups.
  EXPECT_EQ(*got, 2);
  EXPECT_EQ(summary(), (std::vector<std::string>{"alice 2", "bob 1"}));
}

TEST_F(LoopbackRunnerTest, Refusals) {
  const base::ContextPtr bg = base::Context::Background();
  // Only INSERT ... SELECT, whatever the stored text says.
  EXPECT_EQ(errOf(run(runner(), bg, def("SELECT Owner FROM jobs", "jobs"))),
            "schedule hourly: only INSERT ... SELECT is run");
  // This one is an INSERT but has no SELECT source, so it fails the second half of the runner's
  // check; the plain SELECT above fails the first half.
  EXPECT_EQ(errOf(run(runner(), bg, def(R"(INSERT INTO summary (Owner, n) VALUES ("x", 1))", "jobs"))),
            "schedule hourly: only INSERT ... SELECT is run");
  // A dialect that does not parse.
  Definition d = def(kFromJobs, "jobs");
  d.Dialect = "klingon";
  EXPECT_NE(errOf(run(runner(), bg, d)), "(no error)");
  // A run whose context has ended runs nothing.
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  cancel();
  // The context is already cancelled when the run starts, so the runner's own check returns before
  // the statement is executed.
  EXPECT_EQ(errOf(run(runner(), ctx, def(kFromJobs, "jobs"))), base::ErrCanceled.message());
  EXPECT_TRUE(summary().empty());
  // The write gate of the loopback session is the server's.
  EXPECT_NE(errOf(run(runner([](std::string_view t) { return t != "summary"; }), bg, def(kFromJobs, "jobs"))),
            "(no error)");
  EXPECT_TRUE(summary().empty());
}

TEST_F(LoopbackRunnerTest, PeerAttributes) {
  auto [attrs, missing] = loopbackPeerAttrs(service->rpcServer()->SessionAttrs());
  EXPECT_TRUE(missing.empty());
  EXPECT_TRUE(attrs.contains("DBProtocolVersion"));
  // One of the two names is supplied, so only the other is reported. The value "17" plays no part,
  // as only names are looked up.
  auto [none, lacking] = loopbackPeerAttrs({{"DBProtocolVersion", "17"}});
  EXPECT_EQ(lacking, (std::vector<std::string>{"DBProtocolFeatures"}));
  EXPECT_EQ(missingPeerAttrs({"DBProtocolVersion", "DBProtocolFeatures"}).message(),
            "dbrpc advertises no [DBProtocolVersion DBProtocolFeatures], which a client asks for");
}

TEST_F(LoopbackRunnerTest, ShutdownCancelsTableReadsButNotArchiveReads) {
  const base::ContextPtr bg = base::Context::Background();
  auto [sched, stop] = base::Context::WithCancel(bg);
  stop();  // the scheduler is shutting down
  // The run's own context stays live and passes the runner's early check. The cancellation can
  // reach the statement only through the attached shutdown context.
  const base::ContextPtr ctx = WithShutdown(bg, sched);
  EXPECT_EQ(errOf(run(runner(), ctx, def(kFromJobs, "jobs"))), base::ErrCanceled.message());
  EXPECT_TRUE(summary().empty());
  // Same cancelled shutdown, but "history" is among the archive tables, so the runner keeps the
  // background context and the statement finishes.
  auto got = run(runner(), ctx, def(kFromHistory, "history"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, 1);
  EXPECT_EQ(summary(), (std::vector<std::string>{"carol 1"}));
}

TEST_F(LoopbackRunnerTest, CancellingTheRunDoesNotStopTheStatement) {
  // The run is cancelled (a DROP) while the statement writes.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The gate is asked about a table while the statement is being carried out, so the cancellation
  // arrives after the runner's early check and not before it.
  auto gate = [cancel = cancel](std::string_view) {
    cancel();
    return true;
  };
  auto got = run(runner(gate), ctx, def(kFromJobs, "jobs"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Proves that the gate was called and the cancellation took place; without this the test could
  // pass with nothing cancelled.
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(summary(), (std::vector<std::string>{"alice 2", "bob 1"}));
}

TEST_F(LoopbackRunnerTest, ClosedServerFailsTheRun) {
  // Built before the close, while the service can still hand out its server.
  Runner r = runner();
  ASSERT_TRUE(service->Close().has_value());
  EXPECT_EQ(errOf(run(r, base::Context::Background(), def(kFromJobs, "jobs"))), "dbrpc: server closed");
  // Leaves TearDown nothing to close a second time.
  service.reset();
}

}  // namespace
}  // namespace schedule
