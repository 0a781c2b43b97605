// The scheduler inside the server: the 74008 request table, the claims of
// its tables, the loopback session's options and the metrics' view.
#include "server/schedule_control.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "rovel/db/catalog.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "schedule/scheduler.h"
#include "schedule/trust.h"
#include "schedule/validate.h"
#include "server/ha/ha_runtime.h"
#include "server/service.h"
#include "server/table_owners.h"
#include "tolvan/security/security.h"
#include "tolvan/server/server.h"

namespace server {
namespace {

// Adds the brackets, so that tests write the attributes alone. Text that does not parse is
// reported as a failure and gives an empty record, which callers can still dereference.
std::shared_ptr<rovel::Rovel> request(std::string_view text) {
  auto tree = rovel::parser::ParseRovel("[" + std::string(text) + "]");
  EXPECT_TRUE(tree.has_value()) << text;
  return tree ? rovel::Rovel::FromAST(*tree) : rovel::Rovel::New();
}

// A file that cannot be opened reads as empty text, so a comparison with expected contents fails
// without a separate check.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "ok: <note>" or "error: <text>".
std::string outcome(const rovel::Rovel& reply) {
  // A reply without Ok counts as an error, and a question mark stands for a missing Note or Error,
  // so a malformed reply shows up in the comparison.
  if (reply.EvaluateAttrBool("Ok").value_or(false)) return "ok: " + reply.EvaluateAttrString("Note").value_or("?");
  return "error: " + reply.EvaluateAttrString("Error").value_or("?");
}
// Puts a direct scheduler result into the same form as a reply record, so that a test can compare
// the two text for text.
template <typename T>
std::string outcome(const base::Result<T>& r) {
  return r ? "ok: " + *r : "error: " + r.error().message();
}

// Runs against a real service in a fresh directory. open prepares the service and two tables but
// no scheduler; a test calls make when its tables are ready, because the scheduler is built over
// what the catalogue then holds. A test may also call close and open again to get a second,
// independent service.
class ScheduleControl : public ::testing::Test {
 protected:
  void SetUp() override { open(false); }
  void TearDown() override { close(); }

  void open(bool readOnly) {
    char tmpl[] = "/tmp/schedule_control_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ServiceConfig cfg;
    cfg.Dir = dir;
    cfg.ForceReadOnly = readOnly;
    // Authorization grants everything, so the refusals seen in these tests come from the
    // scheduler, the ownership registry or the read-only mode.
    cfg.Authorize = [](const std::string&, const std::string&, const std::string&) { return true; };
    auto s = Service::New(std::move(cfg));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    service = std::move(*s);
    // These calls go straight to the catalogue and must succeed with a read-only service too,
    // since open(true) runs them as well.
    auto& cat = service->catalog();
    auto jobs = cat.CreateTable("jobs");
    ASSERT_TRUE(jobs.has_value());
    auto tree = rovel::parser::ParseRovel(R"([ Owner = "alice"; Cpus = 2 ])");
    ASSERT_TRUE(tree.has_value());
    ASSERT_TRUE((*jobs)->Put("1.0", *tree).has_value());
    auto summary = cat.CreateTable("summary");
    ASSERT_TRUE(summary.has_value());
    // The key is the column that kCreate groups by, so one group corresponds to one record of the
    // target.
    ASSERT_TRUE((*summary)->SetPrimaryKey({"Owner"}).has_value());
    trust = std::make_shared<schedule::TrustStore>(dir);
  }
  void close() {
    // The scheduler goes first because it holds a pointer to the service's catalogue, and the
    // directory goes last, when nothing uses it any more. The checks let close run twice, as
    // happens when a test calls it and TearDown follows.
    if (sched) sched->Close();
    sched.reset();
    if (service) (void)service->Close();
    service.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    dir.clear();
  }
  std::shared_ptr<schedule::Scheduler> make() {
    // The callback looks at active when it is called, so a test can change the node's role after
    // the scheduler has been built.
    sched = newScheduler(*service, trust, [this] { return active; }, nullptr);
    return sched;
  }

  std::string dir;
  bool active = true;
  std::unique_ptr<Service> service;
  std::shared_ptr<schedule::TrustStore> trust;
  std::shared_ptr<schedule::Scheduler> sched;
};

const char* kCreate =
    R"(Action = "create"; Name = "hourly"; Every = "1h"; )"
    R"(Statement = "INSERT INTO summary SELECT Owner, COUNT(*) AS n FROM jobs GROUP BY Owner")";

TEST_F(ScheduleControl, Requests) {
  make();
  adoptSchedules(*sched, service->owners());
  scheduleController ctl(sched);
  // Unknown actions, quoted as sent; a missing or non-string action is empty.
  for (auto [req, want] : std::vector<std::pair<std::string, std::string>>{
           {R"(Action = "Create"; Name = "hourly")",
            R"(error: unknown schedule action "Create" (want create, drop or adopt))"},
           {R"(Name = "hourly")", R"(error: unknown schedule action "" (want create, drop or adopt))"},
           {R"(Action = 1)", R"(error: unknown schedule action "" (want create, drop or adopt))"},
           {R"(Action = "pa\"use")", R"(error: unknown schedule action "pa\"use" (want create, drop or adopt))"},
       }) {
    EXPECT_EQ(outcome(*ctl.handle(*request(req), "alice@example.org")), want) << req;
  }
  // The scheduler's own errors pass through unchanged.
  const std::string dropMissing = outcome(sched->Drop("nosuch"));
  EXPECT_TRUE(dropMissing.starts_with("error: ")) << dropMissing;
  EXPECT_EQ(outcome(*ctl.handle(*request(R"(Action = "drop"; Name = "nosuch")"), "alice@example.org")), dropMissing);

  // A create without Dialect reads its WHERE text in the record language.
  auto created = ctl.handle(*request(kCreate), "alice@example.org");
  ASSERT_TRUE(created->EvaluateAttrBool("Ok").value_or(false)) << outcome(*created);
  auto snaps = sched->Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Def.Dialect, "rovel");
  EXPECT_EQ(snaps[0].Def.CreatedBy, "alice@example.org");
  EXPECT_EQ(snaps[0].Def.Target, "summary");
  // The same name again is the scheduler's refusal.
  EXPECT_TRUE(outcome(*ctl.handle(*request(kCreate), "alice@example.org")).starts_with("error: "));

  // An adopt needs no Name: its answer is the scheduler's.
  auto adopted = ctl.handle(*request(R"(Action = "adopt")"), "bob@example.org");
  // Whether there is anything to adopt is left open. Only the shape of the reply is checked: a
  // boolean Ok, with Note beside true or Error beside false.
  EXPECT_TRUE(adopted->EvaluateAttr("Ok").IsBool());
  EXPECT_TRUE(adopted->EvaluateAttrString(adopted->EvaluateAttrBool("Ok").value_or(false) ? "Note" : "Error"));

  // The schedule was created as hourly and is dropped as HOURLY, so names match without regard to
  // case; the empty list afterwards shows that it is really gone.
  EXPECT_EQ(outcome(*ctl.handle(*request(R"(Action = "drop"; Name = "HOURLY")"), "alice@example.org"))
                .substr(0, 4),
            "ok: ");
  EXPECT_TRUE(sched->Snapshots().empty());
}

// Two reasons to refuse hold at once, as the node does not run schedules and its scheduler is
// disabled. All three actions must name the first, which keeps the answer the same whatever the
// state of the disabled flag.
TEST_F(ScheduleControl, NotWritableComesBeforeDisabled) {
  active = false;
  make();
  sched->Disable("off");
  scheduleController ctl(sched);
  for (const char* req : {kCreate, R"(Action = "drop"; Name = "hourly")", R"(Action = "adopt")"})
    EXPECT_EQ(outcome(*ctl.handle(*request(req), "alice")), "error: " + schedule::ErrNotWritable.message()) << req;
}

TEST_F(ScheduleControl, ClaimsAndRefusedClaims) {
  make();
  adoptSchedules(*sched, service->owners());
  // Held takes the name of an owner, not of a table; the scheduler's owner name happens to equal
  // that of its first table. Owned, used further down, takes a table.
  EXPECT_EQ(service->owners().Held("schedules"), (std::vector<std::string>{"schedules", "schedule_meta"}));
  close();

  // Another writer already holds the schedules table.
  open(false);
  ASSERT_TRUE(service->owners().Claim("replication", {"schedules"}));
  // Makes the refused claim once by hand to learn its text, which the last comparison expects
  // inside the message of the disabled scheduler.
  const std::string claimErr = claimScheduleTable(service->owners()).error().message();
  make();
  adoptSchedules(*sched, service->owners());
  // schedule_meta was free, yet it is not held either: a refused claim of the two tables takes
  // neither.
  EXPECT_TRUE(service->owners().Held("schedules").empty());
  scheduleController ctl(sched);
  EXPECT_EQ(outcome(*ctl.handle(*request(kCreate), "alice")),
            "error: schedules are disabled on this daemon: " + claimErr +
                "; schedules stay off until the daemon restarts");
}

TEST_F(ScheduleControl, ForeignTableStaysWritable) {
  // A schedules table written by a session: no meta record.
  auto t = service->catalog().CreateTable("schedules");
  ASSERT_TRUE(t.has_value());
  auto tree = rovel::parser::ParseRovel(R"([ Name = "x"; Every = 3600 ])");
  ASSERT_TRUE(tree.has_value());
  ASSERT_TRUE((*t)->Put("x", *tree).has_value());
  make();
  // One of the two conditions that make adoptSchedules treat the table as foreign. The other, no
  // meta record, holds because only the row above was written, and it was stored before the
  // scheduler was built.
  ASSERT_FALSE(sched->Adoptable().empty());
  adoptSchedules(*sched, service->owners());
  EXPECT_EQ(service->owners().Held("schedules"), (std::vector<std::string>{"schedule_meta"}));
  EXPECT_FALSE(service->owners().Owned("schedules"));
}

TEST_F(ScheduleControl, ConsistentModeDisables) {
  make();
  haRuntime standalone;
  standalone.restrictSchedules(*sched);
  EXPECT_TRUE(sched->Snapshots().empty());
  scheduleController ctl(sched);
  // The default mode leaves the scheduler enabled. Dropping x fails all the same, as there is no
  // such schedule, so the test looks only for the absence of the word disabled.
  EXPECT_FALSE(outcome(*ctl.handle(*request(R"(Action = "drop"; Name = "x")"), "alice")).contains("disabled"));
  haRuntime consistent;
  consistent.mode = std::string(kHAConsistent);
  consistent.restrictSchedules(*sched);
  EXPECT_EQ(outcome(*ctl.handle(*request(kCreate), "alice")),
            "error: schedules are disabled on this daemon: " + std::string(kConsistentSchedulesReason));
}

TEST_F(ScheduleControl, ReplicatedTokenReachesTheTrustStore) {
  haRuntime follower;
  follower.scheduleTrust = trust;
  const std::string token(32, 'a');
  auto meta = request(R"(ScheduleFormat = 1; Table = "schedules"; AdoptionToken = ")" + token + R"(")");
  // The arguments are the table, the record's key and the record. Only this pair of table and key
  // carries a token to the store; further down, a match in just one of the two leaves the first
  // token in place.
  ASSERT_TRUE(follower.observeReplicated("schedule_meta", "schedules", *meta));
  EXPECT_EQ(trust->Token(), token);
  // The token is also on disk by now, followed by a newline, so it can outlast the process.
  EXPECT_EQ(fileText(dir + "/schedule_meta.trust"), token + "\n");
  // Other tables and keys are not the trust store's business.
  auto other = request(R"(AdoptionToken = ")" + std::string(32, 'b') + R"(")");
  ASSERT_TRUE(follower.observeReplicated("schedules", "schedules", *other));
  ASSERT_TRUE(follower.observeReplicated("schedule_meta", "other", *other));
  EXPECT_EQ(trust->Token(), token);
}

TEST_F(ScheduleControl, ServeOptions) {
  // The claim has to come first, since TableWritable follows ownership: unclaimed, the two
  // schedule tables would be as writable as summary.
  ASSERT_TRUE(claimScheduleTable(service->owners()));
  rovel::dbrpc::ServeOptions o = scheduleServeOptions(*service);
  EXPECT_FALSE(o.ReadOnly);
  EXPECT_FALSE(o.IncludePrivate);
  EXPECT_FALSE(o.Privileged);
  EXPECT_FALSE(o.Administrator);
  EXPECT_FALSE(o.QueryLog);
  EXPECT_FALSE(o.TraceRequest);
  ASSERT_TRUE(o.TableWritable);
  EXPECT_TRUE(o.TableWritable("summary"));
  EXPECT_FALSE(o.TableWritable("schedules"));
  EXPECT_FALSE(o.TableWritable("schedule_meta"));
  close();
  // A second service, now read-only, shows that the loopback options take ReadOnly from the
  // service and do not decide it themselves.
  open(true);
  EXPECT_TRUE(scheduleServeOptions(*service).ReadOnly);
}

TEST_F(ScheduleControl, Metrics) {
  make();
  adoptSchedules(*sched, service->owners());
  // The function is made once and called three times. It builds a new result on each call, so the
  // schedule created later and the change of active both show up.
  auto collect = scheduleMetrics(sched);
  metrics::ScheduleStats st = collect();
  EXPECT_TRUE(st.Active);
  EXPECT_TRUE(st.Schedules.empty());
  ASSERT_TRUE(st.Unusable && st.NotAdopted);
  EXPECT_EQ(st.Unusable->size(), schedule::UnusableClasses().size());
  for (const auto& [cls, n] : *st.Unusable) EXPECT_EQ(n, 0) << cls;
  EXPECT_EQ(st.NotAdopted->size(), schedule::NotAdoptedClasses().size());
  for (const auto& [cls, n] : *st.NotAdopted) EXPECT_EQ(n, 0) << cls;

  scheduleController ctl(sched);
  auto created = ctl.handle(*request(kCreate), "alice");
  ASSERT_TRUE(created->EvaluateAttrBool("Ok").value_or(false)) << outcome(*created);
  st = collect();
  ASSERT_EQ(st.Schedules.size(), 1u);
  EXPECT_EQ(st.Schedules[0].Name, "hourly");
  EXPECT_EQ(st.Schedules[0].Target, "summary");
  EXPECT_EQ(st.Schedules[0].CreatedAt, sched->Snapshots()[0].Def.CreatedAt);

  // A node that does not run schedules reports none, without class maps.
  active = false;
  st = collect();
  EXPECT_FALSE(st.Active);
  // The schedule created above was not dropped, and scheduleMetrics does not filter the list by
  // Active, so the empty list has to come from Snapshots on a node that is not active.
  EXPECT_TRUE(st.Schedules.empty());
  EXPECT_FALSE(st.Unusable);
  EXPECT_FALSE(st.NotAdopted);
}

// Looks at the registration alone, without a listener. Comparing the whole list means that adding
// a second level, such as WRITE, would fail here.
TEST_F(ScheduleControl, CommandIsForAdministrators) {
  auto commands = tolvan::server::Server::New(std::make_shared<tolvan::security::SecurityConfig>());
  registerScheduleControl(*commands, make());
  EXPECT_EQ(commands->CommandPerms(kScheduleCommand), std::vector<std::string>{"ADMINISTRATOR"});
}

}  // namespace
}  // namespace server
