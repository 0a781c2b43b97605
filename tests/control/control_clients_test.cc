// The shell's control-command clients against stand-ins of the daemon's
// commands on loopback: the request record each sends, how each reads its
// reply, the consistent writer's batches through the executor, and leader
// redirects between stand-in nodes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "cmd/velmardb-cli/control.h"
#include "repl/exec/exec.h"
#include "repl/testing/scripted_server.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "standins.h"
#include "tolvan/stream/net.h"
#include "velmarkit/config/config.h"

namespace {

using namespace std::chrono_literals;
using namespace control_standins;

// A reply from bracketed text, with an Error attribute when err is not
// empty (error is a word of the record language, so text cannot name it).
std::shared_ptr<rovel::Rovel> record(std::string_view text, std::string err = "") {
  // The brackets are added here, so callers write only the attributes, separated by semicolons.
  auto tree = rovel::parser::ParseRovel("[" + std::string(text) + "]");
  EXPECT_TRUE(tree.has_value()) << text;
  // Text that does not parse fails the test, yet an empty record is still returned, so the caller
  // never gets a null pointer.
  auto r = tree ? rovel::Rovel::FromAST(*tree) : rovel::Rovel::New();
  if (!err.empty()) r->InsertAttrString("Error", std::move(err));
  return r;
}

// The request's attributes as "Name=value" (strings unquoted), sorted by name
// without regard to case.
std::vector<std::string> attrs(const rovel::Rovel& r) {
  // The fixed order lets a whole request be compared with a literal list, so an attribute that is
  // extra or missing fails the test as surely as a wrong value.
  std::vector<std::string> names = r.GetAttributes();
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return base::AsciiLower(a) < base::AsciiLower(b); });
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(n + "=" + r.EvaluateAttrString(n).value_or("<not a string>"));
  return out;
}

// A success turns into "(no error)", so a comparison with the expected message fails readably
// instead of reading an error that is not there.
std::string errText(const base::Result<std::string>& r) { return r ? "(no error)" : r.error().message(); }
// The reply text, or "error: " and the error text.
std::string outcome(const base::Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }
std::string errText(const base::Status& r) { return r ? "(no error)" : r.error().message(); }

// A loopback address nothing listens on. The port stays bound, never
// listening, while the object lives: a connection to it is refused, and no
// server of a test running beside this one can be given it.
class deadPort {
 public:
  deadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the system for a free one, and getsockname below reads back which it
    // chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // Each step runs only if the one before it worked. If any fails, addr_ stays empty and the
    // check below reports it.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      // The port is stored in network byte order, hence ntohs before it is printed.
      addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    EXPECT_FALSE(addr_.empty());
  }
  // A copy would close the same descriptor a second time and give up the port while the other
  // object still relies on it.
  deadPort(const deadPort&) = delete;
  deadPort& operator=(const deadPort&) = delete;
  ~deadPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& addr() const { return addr_; }

 private:
  int fd_ = -1;
  std::string addr_;
};

class ControlClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a host
    // that has no address.
    ASSERT_FALSE(host_.addr().empty());
    ASSERT_TRUE(cfg_.ParseText("SEC_CLIENT_AUTHENTICATION_METHODS = CLAIMTOBE\nUID_DOMAIN = example.org\n", "test"));
  }

  // Without an address the clients talk to host_. The tests of redirects and of refused
  // connections name another one, and one test passes a context it can cancel.
  cli::ControlClients clients(bool consistent = false, std::optional<std::string> addr = std::nullopt,
                              base::ContextPtr ctx = base::Context::Background()) {
    return cli::makeControlClients(ctx, cfg_, addr.value_or(host_.addr()), consistent);
  }

  // An executor on db whose control callbacks are c's.
  static std::unique_ptr<repl::Executor> executor(std::shared_ptr<rovel::dbrpc::Client> db,
                                                  const cli::ControlClients& c) {
    // db may be null when the statements under test never touch a table. c.applyBatch is empty
    // unless the clients were made with consistent set.
    return repl::NewExecutor(std::move(db), "", nullptr, c.applyBatch, nullptr, c.backup, c.verify, c.syncCtl,
                             c.schedCtl, nullptr, false, repl::PlaceDecide, nullptr, 0, 0);
  }

  CommandHost host_;
  velmarkit::config::Config cfg_;
};

TEST_F(ControlClients, BackupAndVerify) {
  auto s = Scripted::New(host_, kBackupCommand);
  auto c = clients();
  struct Case {
    const char* what;
    const char* action;
    std::string path;
    const char* reply;
    std::vector<std::string> wantRequest;
    std::string want;  // the report, or "error: " and the error text
    // When not empty, it becomes the Error attribute of the reply.
    std::string replyErr = "";
  };
  // The cases fix how replies are read. On success a duration of 0.42 is shown as 0.4s, and
  // missing Bytes and DurationSeconds as 0 and 0.0s. On failure Error comes first, even beside a
  // Detail; next comes Detail with its trailing newlines cut; and if nothing is left of that,
  // "backup failed" or "verify failed".
  const std::vector<Case> cases = {
      {"backup without a path sends none",
       "backup",
       "",
       R"(Ok = true; File = "/srv/snap/velmardb-1.zuva"; Bytes = 2048; DurationSeconds = 0.42; SHA256 = "9f";
          Tables = "ads,jobs")",
       {"Action=backup"},
       "wrote /srv/snap/velmardb-1.zuva (2048 bytes) in 0.4s\nsha256 9f\ntables: ads,jobs\n"},
      {"backup to a path",
       "backup",
       "/srv/snap/x.zuva",
       R"(Ok = true; File = "/srv/snap/x.zuva"; Bytes = 1; DurationSeconds = 2.0;
          SkippedArchives = "history,epochs")",
       {"Action=backup", "Path=/srv/snap/x.zuva"},
       "wrote /srv/snap/x.zuva (1 bytes) in 2.0s\n"
       "NOT in this snapshot (archives -- back these up separately): history,epochs\n"},
      {"backup whose manifest was unreadable",
       "backup",
       "",
       R"(Ok = true; File = "/srv/snap/y.zuva")",
       {"Action=backup"},
       "wrote /srv/snap/y.zuva (0 bytes) in 0.0s\n"},
      {"backup refused",
       "backup",
       "rel/x",
       R"(Ok = false; Detail = "ignored")",
       {"Action=backup", "Path=rel/x"},
       "error: Path must be absolute, got \"rel/x\"",
       "Path must be absolute, got \"rel/x\""},
      {"backup failure told in Detail",
       "backup",
       "",
       R"(Ok = false; Detail = "disk full\n\n")",
       {"Action=backup"},
       "error: disk full"},
      {"backup failure without a word",
       "backup",
       "",
       R"(Ok = false; Detail = "\n")",
       {"Action=backup"},
       "error: backup failed"},
      {"verify",
       "verify",
       "/srv/snap",
       R"(Ok = true; Detail = "ok    velmardb-1.zuva\n"; Checked = 1; Good = 1; Bad = 0; Unverifiable = 0)",
       {"Action=verify", "Path=/srv/snap"},
       "ok    velmardb-1.zuva\n1 checked, 1 ok, 0 damaged, 0 unverifiable\n"},
      {"verify of a damaged snapshot",
       "verify",
       "",
       R"(Ok = false; Detail = "ok    velmardb-1.zuva\nBAD   velmardb-2.zuva: size 10, manifest says 20\n";
          Checked = 2; Good = 1; Bad = 1; Unverifiable = 0)",
       {"Action=verify"},
       "error: ok    velmardb-1.zuva\nBAD   velmardb-2.zuva: size 10, manifest says 20"},
      {"verify failure without a word", "verify", "", "Ok = false", {"Action=verify"}, "error: verify failed"},
  };
  for (const auto& cs : cases) {
    // The reply is set before the call, because the call does not return until it has read one.
    s->reply(record(cs.reply, cs.replyErr));
    // Both callbacks have the same type and take only a path, so one reference serves either
    // action.
    auto& fn = std::string_view(cs.action) == "verify" ? c.verify : c.backup;
    auto got = fn(cs.path);
    // The request is checked in failing cases too: a refusal must come from the reply, not from a
    // request that was built wrongly.
    EXPECT_EQ(attrs(*s->requests.last()), cs.wantRequest) << cs.what;
    EXPECT_EQ(outcome(got), cs.want) << cs.what;
  }
}

TEST_F(ControlClients, SyncControl) {
  auto s = Scripted::New(host_, kSyncCommand);
  auto c = clients();
  struct Case {
    const char* action;
    const char* target;
    std::vector<std::string> args;
    const char* reply;
    std::vector<std::string> wantRequest;
    std::string want;  // the note, or "error: " and the error text
    std::string replyErr = "";
  };
  // The arguments travel as one string joined by blanks, and Args is absent when there are none,
  // while Target is sent even when empty. A success without a Note gives an empty text. A failure
  // does not fall back on Note: the last case has one and still reports "retire failed".
  const std::vector<Case> cases = {
      {"resync",
       "jobs",
       {},
       R"(Ok = true; Note = "resync of jobs started")",
       {"Action=resync", "Target=jobs"},
       "resync of jobs started"},
      {"retention.set",
       "history",
       {"10", "1000000", "CompletionDate", "86400"},
       R"(Ok = true; Note = "retention set")",
       {"Action=retention.set", "Args=10 1000000 CompletionDate 86400", "Target=history"},
       "retention set"},
      {"owner", "", {}, R"(Ok = true)", {"Action=owner", "Target="}, ""},
      {"pause",
       "jobs",
       {},
       "Ok = false",
       {"Action=pause", "Target=jobs"},
       "error: unknown sync action \"pause\" (want resync, truncate, rotate, retention.set, owner, or retire)",
       "unknown sync action \"pause\" (want resync, truncate, rotate, retention.set, owner, or retire)"},
      {"retire",
       "submit01.example.org",
       {},
       "Ok = false; Note = \"not said\"",
       {"Action=retire", "Target=submit01.example.org"},
       "error: retire failed"},
  };
  for (const auto& cs : cases) {
    s->reply(record(cs.reply, cs.replyErr));
    auto got = c.syncCtl(cs.action, cs.target, cs.args);
    EXPECT_EQ(attrs(*s->requests.last()), cs.wantRequest) << cs.action;
    EXPECT_EQ(outcome(got), cs.want) << cs.action;
  }
}

TEST_F(ControlClients, ScheduleStatementsThroughTheExecutor) {
  auto sched = Scheduler::New(host_);
  // There is no database client here; these statements are carried by the schedule callback alone.
  auto e = executor(nullptr, clients());
  struct Case {
    std::string sql;
    std::vector<std::string> wantRequest;
    std::string want;  // the note, or the error text
  };
  const std::vector<Case> cases = {
      {"CREATE SCHEDULE hourly EVERY ' 90m ' AS INSERT INTO summary (Owner, n) SELECT Owner, COUNT(*) FROM jobs "
       "GROUP BY Owner",
       {"Action=create", "Dialect=rovel", "Every= 90m ", "Name=hourly",
        "Statement=INSERT INTO summary (Owner, n) SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner"},
       "schedule \"hourly\" created, every  90m "},
      {"CREATE SCHEDULE hourly EVERY '1h' AS INSERT INTO summary (Owner, n) SELECT Owner, COUNT(*) FROM jobs "
       "GROUP BY Owner",
       {"Action=create", "Dialect=rovel", "Every=1h", "Name=hourly",
        "Statement=INSERT INTO summary (Owner, n) SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner"},
       "error: schedule \"hourly\" already exists"},
      {"ADOPT SCHEDULES", {"Action=adopt", "Name="}, "adopted 1 schedules"},
      {"DROP SCHEDULE hourly", {"Action=drop", "Name=hourly"}, "schedule \"hourly\" dropped"},
      {"DROP SCHEDULE hourly", {"Action=drop", "Name=hourly"}, "error: no schedule named \"hourly\""},
  };
  for (const auto& cs : cases) {
    auto r = e->ExecString(cs.sql);
    EXPECT_EQ(r ? r->Note : "error: " + r.error().message(), cs.want) << cs.sql;
    EXPECT_EQ(attrs(*sched->requests.last()), cs.wantRequest) << cs.sql;
  }
  // Each statement sent exactly one request, including the two that were refused.
  EXPECT_EQ(sched->requests.all().size(), cases.size());

  // The creates above carried Dialect=rovel. Changing the executor's dialect must change what the
  // next create sends along.
  e->SetDialect(repl::DialectANSI);
  auto r = e->ExecString(
      "CREATE SCHEDULE nightly EVERY '24h' AS INSERT INTO summary (Owner, n) SELECT Owner, COUNT(*) FROM jobs "
      "GROUP BY Owner");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(sched->requests.last()->EvaluateAttrString("Dialect"), "ansi");
}

// Leaves the other fields at their defaults, which will do for any action but a create.
repl::ScheduleRequest schedule(std::string action, std::string name = "") {
  repl::ScheduleRequest r;
  r.Action = std::move(action);
  r.Name = std::move(name);
  return r;
}

TEST_F(ControlClients, ScheduleRefusalsWithoutAnError) {
  auto s = Scripted::New(host_, kScheduleCommand);
  auto c = clients();
  s->reply(record("Ok = false"));
  // With no Error in the reply, the client makes up the message from the action's name.
  EXPECT_EQ(errText(c.schedCtl(schedule("drop", "s"))), "drop schedule failed");
  s->reply(record("Ok = false", "unknown schedule action \"pause\" (want create, drop or adopt)"));
  EXPECT_EQ(errText(c.schedCtl(schedule("pause"))), "unknown schedule action \"pause\" (want create, drop or adopt)");
  // Only a create carries the interval, the statement and the dialect.
  EXPECT_EQ(attrs(*s->requests.last()), (std::vector<std::string>{"Action=pause", "Name="}));
}

TEST_F(ControlClients, ConsistentTransactionsSendOneBatch) {
  repl::testing::ScriptedServer db;
  // The row is put into the database session because the UPDATE and the DELETE below look up there
  // which keys they match.
  ASSERT_TRUE(db.Put("ads", "k0", R"([Key = "k0"; A = 1])"));
  auto coord = Coordinator::New(host_);
  auto c = clients(true);
  // Checked first, since an empty callback would mean that the executor has no consistent writer
  // to test.
  ASSERT_TRUE(c.applyBatch);
  auto e = executor(db.Connect(), c);
  // The two writes between BEGIN and COMMIT must arrive as one batch, while the DELETE after them,
  // outside a transaction, makes a batch of its own.
  for (const char* sql : {"BEGIN", R"(INSERT INTO ads (Key, A) VALUES ("k1", 1))",
                          R"(UPDATE ads SET B = 2 WHERE Key == "k0")", "COMMIT"}) {
    auto r = e->ExecString(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  auto d = e->ExecString(R"(DELETE FROM ads WHERE Key == "k0")");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // In a batch, k is 0 for the insert of a whole record, 2 for setting the attribute n to v, and 1
  // for a delete. The inserted record is text with one "Name = value" line per attribute. The
  // conditions are gone: UPDATE and DELETE arrive as operations on the key they matched, k0.
  EXPECT_EQ(coord->applied(),
            (std::vector<std::string>{
                R"({"ops":[{"k":0,"t":"ads","key":"k1","v":"Key = \"k1\"\nA = 1\n"},)"
                R"({"k":2,"t":"ads","key":"k0","n":"B","v":"2"}]})",
                R"({"ops":[{"k":1,"t":"ads","key":"k0"}]})"}));
  // Each request must be marked as an apply, whichever statement caused it.
  for (const auto& req : coord->requests.all()) EXPECT_EQ(req->EvaluateAttrString("ControlOp"), "apply");
  // Nothing reached the database session's tables.
  auto k1 = e->ExecString(R"(SELECT Key FROM ads WHERE Key == "k1")");
  ASSERT_TRUE(k1.has_value());
  EXPECT_TRUE(k1->Rows.empty());

  // The group's refusal is the statement's error.
  coord->own("ads");
  auto refused = e->ExecString(R"(INSERT INTO ads (Key, A) VALUES ("k2", 1))");
  // A refusal by the group carries the prefix "consistent: ". A failure to connect does not, as
  // ConnectFailures checks.
  EXPECT_EQ(refused ? std::string("(no error)") : refused.error().message(),
            "consistent: read-only table \"ads\": another writer owns it");
}

// Each write goes to the table its statement names, never to the members'
// default one; a target the group cannot write is refused before it is sent.
TEST_F(ControlClients, ConsistentWritesNameTheirTable) {
  repl::testing::ScriptedServer db;
  db.AddTable("jobs");
  // Writes go to the coordinator and not to this database, so the row is still here for the DELETE
  // after the UPDATE has been sent.
  ASSERT_TRUE(db.Put("jobs", "a1", R"([Key = "a1"; V = 1])"));
  auto coord = Coordinator::New(host_);
  auto e = executor(db.Connect(), clients(true));
  struct Case {
    const char* sql;
    std::string want;  // the batch sent, or "error: " and the statement's error
  };
  const std::vector<Case> cases = {
      {R"(UPDATE jobs SET V = 7 WHERE Key == "a1")", R"({"ops":[{"k":2,"t":"jobs","key":"a1","n":"V","v":"7"}]})"},
      {R"(INSERT INTO jobs (Key, V) VALUES ("a2", 2))",
       R"({"ops":[{"k":0,"t":"jobs","key":"a2","v":"Key = \"a2\"\nV = 2\n"}]})"},
      {R"(DELETE FROM jobs WHERE Key == "a1")", R"({"ops":[{"k":1,"t":"jobs","key":"a1"}]})"},
      {R"(INSERT INTO nosuch (Key, V) VALUES ("a3", 3))", "error: no such table: nosuch"},
      {R"(INSERT INTO ads (Key, n) SELECT Key, COUNT(*) FROM jobs GROUP BY Key)",
       "error: INSERT ... SELECT cannot be sent through the consensus group (-consistent); write the rows with "
       "INSERT ... VALUES"},
      // Definitions stay on the member the shell is connected to: refused.
      {"CREATE TABLE hosts",
       "error: CREATE TABLE cannot be sent through the consensus group (-consistent): it would change one member "
       "only; the group carries INSERT ... VALUES, UPDATE and DELETE"},
      {"DROP TABLE jobs",
       "error: DROP TABLE cannot be sent through the consensus group (-consistent): it would change one member "
       "only; the group carries INSERT ... VALUES, UPDATE and DELETE"},
      {"CREATE VALUE INDEX ON jobs (V)",
       "error: CREATE INDEX cannot be sent through the consensus group (-consistent): it would change one member "
       "only; the group carries INSERT ... VALUES, UPDATE and DELETE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Comparing the count before and after shows that an accepted statement adds exactly one batch
    // and a refused one adds none.
    const size_t before = coord->applied().size();
    auto r = e->ExecString(c.sql);
    // The prefix in want decides which kind of case it is; without it, want is the batch itself.
    if (c.want.starts_with("error: ")) {
      EXPECT_EQ(r ? std::string("(no error)") : "error: " + r.error().message(), c.want);
      EXPECT_EQ(coord->applied().size(), before);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(coord->applied().size(), before + 1);
    EXPECT_EQ(coord->applied().back(), c.want);
  }
  // A transaction's batch names the table it is bound to.
  for (const char* sql : {"BEGIN", R"(INSERT INTO jobs (Key, V) VALUES ("a4", 4))", "COMMIT"}) {
    auto r = e->ExecString(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  EXPECT_EQ(coord->applied().back(), R"({"ops":[{"k":0,"t":"jobs","key":"a4","v":"Key = \"a4\"\nV = 4\n"}]})");
  // A transaction on a table the group does not hold is refused at COMMIT.
  const size_t before = coord->applied().size();
  // Both statements succeed although the group has no such table, because the INSERT is only
  // collected until COMMIT.
  for (const char* sql : {"BEGIN", R"(INSERT INTO nosuch (Key, V) VALUES ("a5", 5))"}) {
    auto r = e->ExecString(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  auto refused = e->ExecString("COMMIT");
  EXPECT_EQ(refused ? std::string("(no error)") : refused.error().message(), "no such table: nosuch");
  EXPECT_EQ(coord->applied().size(), before);
  // The refused COMMIT ends the transaction too, so the session can go on without a ROLLBACK.
  EXPECT_FALSE(e->InTransaction());
}

TEST_F(ControlClients, NoConsistentWriterUnlessAsked) {
  auto c = clients(false);
  // An empty applyBatch is what tells that consistent writing is off. The four other callbacks are
  // there in either mode.
  EXPECT_FALSE(c.applyBatch);
  EXPECT_TRUE(c.backup && c.verify && c.syncCtl && c.schedCtl);
}

TEST_F(ControlClients, ConsistentWritesFollowTheLeader) {
  // Each node has a host, and so an address, of its own; host_ from the fixture serves as the
  // leader.
  CommandHost followerHost, otherHost;
  ASSERT_FALSE(followerHost.addr().empty());
  ASSERT_FALSE(otherHost.addr().empty());
  auto leader = Coordinator::New(host_);
  auto follower = Coordinator::New(followerHost);
  auto other = Coordinator::New(otherHost);
  // One delete is enough, since the test is about which node applies the batch and not about what
  // is in it.
  std::vector<repl::WriteOp> ops = {{repl::WriteDestroy, "k0", "", ""}};

  // A follower names the leader, which applies the batch.
  follower->follow(host_.addr(), "node-1");
  // The client knows only the follower's address and must take the leader's from the reply. The
  // counts below show that the batch was applied once, and by the leader alone.
  EXPECT_EQ(errText(clients(true, followerHost.addr()).applyBatch("ads", ops)), "(no error)");
  EXPECT_EQ(leader->applied().size(), 1u);
  EXPECT_EQ(follower->applied().size(), 0u);

  // A follower that names itself.
  follower->follow(followerHost.addr(), "node-2");
  // The address named is the one just asked, so the client gives up at once instead of asking the
  // same node again.
  EXPECT_EQ(errText(clients(true, followerHost.addr()).applyBatch("ads", ops)),
            "consistent: redirected but no leader address available");

  // Two followers naming each other: the first ask and five redirects.
  follower->follow(otherHost.addr(), "node-3");
  other->follow(followerHost.addr(), "node-2");
  // The follower has already had requests from the two calls above, so only the difference counts.
  const size_t before = follower->requests.all().size() + other->requests.all().size();
  EXPECT_EQ(errText(clients(true, followerHost.addr()).applyBatch("ads", ops)), "consistent: too many leader redirects");
  // The requests alternate from the follower to the other node and back, three to each, so the two
  // counts must be added to give 6.
  EXPECT_EQ(follower->requests.all().size() + other->requests.all().size() - before, 6u);
  // Still the single batch of the first call: neither failed attempt reached the leader.
  EXPECT_EQ(leader->applied().size(), 1u);
}

TEST_F(ControlClients, ConnectFailures) {
  // Must live until the last call below, since its bound socket is what keeps the port from going
  // to another server.
  const deadPort port;
  const std::string dead = port.addr();
  // Consistent mode is on so that one set of clients covers all five callbacks.
  auto c = clients(true, dead);
  // What follows the prefix is not fixed by this test, so only the start of each message is
  // compared.
  const std::string prefix = "connecting to " + dead + ": ";
  EXPECT_TRUE(errText(c.backup("")).starts_with(prefix)) << errText(c.backup(""));
  EXPECT_TRUE(errText(c.verify("")).starts_with(prefix));
  EXPECT_TRUE(errText(c.syncCtl("owner", "ads", {})).starts_with(prefix));
  EXPECT_TRUE(errText(c.schedCtl(schedule("adopt"))).starts_with(prefix));
  // The consistent writer passes the failure on as it came.
  const std::string consistentErr = errText(c.applyBatch("ads", {{repl::WriteNew, "k", "", "A = 1\n"}}));
  // Has to be checked as well: "(no error)" begins with neither prefix and would pass both lines
  // below.
  EXPECT_NE(consistentErr, "(no error)");
  EXPECT_FALSE(consistentErr.starts_with("connecting to")) << consistentErr;
  EXPECT_FALSE(consistentErr.starts_with("consistent:")) << consistentErr;
}

TEST_F(ControlClients, TheTaskContextEndsAWaitingCall) {
  auto s = Scripted::New(host_, kSyncCommand);
  s->hold();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto c = clients(false, std::nullopt, ctx);
  // Starts out holding a value, so that the missing value at the end can only come from the call.
  base::Result<std::string> got = std::string("not run");
  // The call blocks, so it runs on a thread of its own. The result is read only after the join,
  // which keeps the two threads from touching it at once.
  std::thread call([&] { got = c.syncCtl("owner", "ads", {}); });
  // Cancel only once the request has arrived, so that the wait is for the reply.
  while (s->requests.all().empty()) std::this_thread::sleep_for(5ms);
  cancel();
  call.join();
  s->release();
  EXPECT_FALSE(got.has_value());
}

}  // namespace
