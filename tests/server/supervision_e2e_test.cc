// The real velmardb supervising its children: an exporter definition and an
// import job whose programs are the stand-in child. The children run with
// their minted sessions and their lines reach the daemon log; the status
// command reports their states; a killed child comes back; the import job's
// table refuses other writers; reconfiguration stops a removed child, gives
// a table to a named identity and disables an invalid job list; SIGTERM
// leaves no child running, and a restarted server's children resume from
// their saved state, while a killed server takes its children with it; a
// resync through the sync control command restarts an exporter from nothing.
// Every process started is killed and reaped also when a check fails (the
// children then end with their server).
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "base/temp_dir.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/record.h"
#include "server/standin_support.h"
#include "server/sync_command.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "status_ask.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using server::testing::standinPid;
using velmardb_home::ExitCode;
using velmardb_home::Home;
using velmardb_home::Process;
using velmardb_home::WaitFor;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

// One record written to table in its own transaction.
base::Status writeTo(const std::shared_ptr<dbrpc::Client>& c, const std::string& table, const std::string& key) {
  auto tx = dbrpc::BeginTable(c, kCtx, table);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = tx->NewRovel(kCtx, key, "Owner = \"alice\""); !st) return st;
  return tx->Commit(kCtx);
}

bool refusedAsReadOnly(const base::Status& st) { return !st && base::Is(st.error(), dbrpc::ErrTableReadOnly); }


// SIGTERM, and the exit code once the server has ended.
int terminate(Process& p) {
  p.signal(SIGTERM);
  return ExitCode(p.wait(60s));
}

// The number after "from=" on the last start line of the stand-in name.
long lastStartFrom(const std::string& log, const std::string& name) {
  const std::string mark = "standin " + name + " started from=";
  std::size_t at = log.rfind(mark);
  if (at == std::string::npos) return -1;
  return std::strtol(log.c_str() + at + mark.size(), nullptr, 10);
}

class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // The children run as nobody: they must reach their program and write
    // their status and cursor files in the log directory.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    home_ = std::make_unique<Home>(VELMARDB_PATH, tmp_.path());
    ASSERT_EQ(::chmod(home_->logDir().c_str(), 01777), 0);
    ::setenv("STANDIN_JOB_hist", R"({"beat_ms":200,"table":"imported"})", 1);
    home_->configure(settings(""));
  }

  // The supervision settings, then extra.
  static std::string settings(const std::string& extra) {
    const std::string bin = server::testing::standin();
    // The operator is the test's own user, proved through the file system;
    // every other client is unauthenticated.
    const std::string op = me() + "@example.org/127.0.0.1";
    return "SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n"
           "FS_ROOT_TO_VELMAR = false\n"
           "ALLOW_READ = " + op + ", unauthenticated@unmapped/127.0.0.1\n" +
           "ALLOW_WRITE = " + op + ", unauthenticated@unmapped/127.0.0.1\n" +
           "ALLOW_ADMINISTRATOR = " + op + "\n" +
           // The children's sessions, inherited from this server, act as
           // its own daemon identity, which a pool's policy names.
           "ALLOW_DAEMON = " + op + ", velmar@parent/127.0.0.1\n" +
           "VELMARDB_EXPORTER_KAFKA_BINARY = " + bin + "\n" +
           "VELMARDB_EXPORTER_USER = nobody\n"
           "VELMARDB_EXPORTER_POLL_SECONDS = 1\n"
           "VELMARDB_EXPORTER_LIVENESS_SECONDS = 12\n"
           "VELMARDB_EXPORTER_SHUTDOWN_SECONDS = 2\n"
           "VELMARDB_HISTORY_IMPORT = hist\n"
           "VELMARDB_HISTORY_IMPORT_HIST_POOL = cm.example.org\n"
           "VELMARDB_HISTORY_IMPORT_HIST_TABLE = imported\n"
           "VELMARDB_HISTORY_IMPORT_BINARY = " + bin + "\n" +
           "VELMARDB_HISTORY_IMPORT_USER = nobody\n"
           "VELMARDB_HISTORY_IMPORT_LIVENESS_SECONDS = 12\n"
           "VELMARDB_HISTORY_IMPORT_SHUTDOWN_SECONDS = 2\n" + extra;
  }

  static std::string me() {
    passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? std::string(pw->pw_name) : std::string();
  }

  // Starts the server and connects to it as the operator; the client, null
  // on failure.
  std::shared_ptr<dbrpc::Client> startAndConnect(Process& p) {
    home_->clearAddress();
    p = home_->start();
    addr_ = home_->waitAddress(p);
    EXPECT_FALSE(addr_.empty()) << "no address file; out:\n" << home_->out() << "\nlog:\n" << home_->log();
    return addr_.empty() ? nullptr : connect(true);
  }
  // A client as the operator, or an unauthenticated one.
  std::shared_ptr<dbrpc::Client> connect(bool operatorUser) {
    auto c = operatorUser ? velmardb_home::Connect(addr_, "", {"FS"}) : velmardb_home::Connect(addr_);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message()) << "\nlog:\n" << home_->log();
    return c ? *c : nullptr;
  }

  // The exporter every test supervises: the stand-in beating every 200 ms.
  void createOrders(const std::shared_ptr<dbrpc::Client>& c) {
    auto created = dbrpc::CreateExporter(c, kCtx, "orders", "kafka", R"({"beat_ms":200})");
    ASSERT_TRUE(created.has_value()) << created.error().message() << "\n" << home_->log();
  }
  bool logHas(const std::string& part) const { return home_->log().find(part) != std::string::npos; }
  bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) const {
    return WaitFor(cond, limit, 50ms);
  }
  // Reloads the configuration with extra settings and waits for the reload.
  void reload(Process& p, const std::string& extra) {
    const int before = home_->countLines({"reloaded authorization policy on reconfigure"});
    home_->configure(settings(extra));
    p.signal(SIGHUP);
    ASSERT_TRUE(eventually(
        [&] { return home_->countLines({"reloaded authorization policy on reconfigure"}) > before; }))
        << home_->log();
  }
  base::TempDir tmp_;
  std::unique_ptr<Home> home_;
  std::string addr_;
};

TEST_F(Supervision, ChildrenRunReportComeBackAndResumeAfterARestart) {
  {
    Process p;
    auto c = startAndConnect(p);
    ASSERT_NE(c, nullptr);
    ASSERT_NO_FATAL_FAILURE(createOrders(c));

    // Both children run with their minted sessions; their lines reach the
    // daemon log.
    ASSERT_TRUE(eventually([&] {
      return logHas("name=orders stream=stdout line=\"standin orders started from=0 user=velmar@parent\"") &&
             logHas("job=hist stream=stdout line=\"standin hist started from=0 user=velmar@parent\"");
    })) << home_->log();

    // The status command reports their states.
    std::shared_ptr<rovel::Rovel> status;
    ASSERT_TRUE(eventually([&] {
      auto r = velmardb_home::AskStatus(addr_);
      if (!r) return false;
      status = *r;
      return status->EvaluateAttrBool("Exporter_orders_Running").value_or(false) &&
             status->EvaluateAttrInt("Exporter_orders_DocsIndexed").value_or(0) >= 2 &&
             status->EvaluateAttrBool("ImportJob_hist_Running").value_or(false) &&
             status->EvaluateAttrInt("ImportJob_hist_ImportedTotal").value_or(0) >= 2;
    })) << home_->log();
    EXPECT_EQ(status->EvaluateAttrInt("NumImportJobs"), 1);
    EXPECT_EQ(*status->EvaluateAttr("Exporter_orders_Kind").StringValue(), "kafka");
    EXPECT_TRUE(status->Lookup("ImportJob_hist_LastBeatTime").has_value());
    EXPECT_TRUE(*status->EvaluateAttrBool("Ok"));

    // The import job's table refuses other writers; others stay writable.
    auto anon = connect(false);
    ASSERT_NE(anon, nullptr);
    EXPECT_TRUE(refusedAsReadOnly(writeTo(c, "imported", "mine.1"))) << home_->log();
    EXPECT_TRUE(refusedAsReadOnly(writeTo(anon, "imported", "mine.1"))) << home_->log();
    EXPECT_TRUE(writeTo(anon, "ads", "mine.1").has_value());

    // Killed children come back after their back-off, resuming.
    const pid_t hist = standinPid("hist", addr_);
    const pid_t orders = standinPid("orders", addr_);
    ASSERT_GT(hist, 0);
    ASSERT_GT(orders, 0);
    ::kill(hist, SIGKILL);
    ::kill(orders, SIGKILL);
    ASSERT_TRUE(eventually([&] {
      pid_t h = standinPid("hist", addr_), o = standinPid("orders", addr_);
      return h > 0 && h != hist && o > 0 && o != orders &&
             home_->countLines({"standin hist started from="}) == 2 &&
             home_->countLines({"standin orders started from="}) == 2;
    })) << home_->log();
    EXPECT_EQ(home_->countLines({"importer manager: import job exited; restarting", "name=hist",
                                 "err=\"signal: killed\"", "backoff=1s"}),
              1)
        << home_->log();
    EXPECT_EQ(home_->countLines({"exporter manager: exporter exited; restarting", "name=orders", "backoff=1s"}), 1)
        << home_->log();
    EXPECT_GT(lastStartFrom(home_->log(), "hist"), 0) << home_->log();
    EXPECT_GT(lastStartFrom(home_->log(), "orders"), 0) << home_->log();

    // SIGTERM leaves no child running.
    EXPECT_EQ(terminate(p), 0) << home_->log();
    EXPECT_LT(standinPid("hist", addr_), 0);
    EXPECT_LT(standinPid("orders", addr_), 0);
  }
  const long histBefore = lastStartFrom(home_->log(), "hist");
  const long ordersBefore = lastStartFrom(home_->log(), "orders");

  // After a restart each child resumes from its saved state.
  Process p;
  auto c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(eventually([&] {
    return home_->countLines({"standin hist started from="}) == 3 &&
           home_->countLines({"standin orders started from="}) == 3;
  })) << home_->log();
  EXPECT_GE(lastStartFrom(home_->log(), "hist"), histBefore);
  EXPECT_GT(lastStartFrom(home_->log(), "hist"), 0);
  EXPECT_GE(lastStartFrom(home_->log(), "orders"), ordersBefore);
  EXPECT_GT(lastStartFrom(home_->log(), "orders"), 0);

  // A server that dies leaves no child behind: each got a parent-death
  // signal.
  ASSERT_GT(standinPid("hist", addr_), 0);
  ASSERT_GT(standinPid("orders", addr_), 0);
  p.kill();
  EXPECT_TRUE(eventually([&] { return standinPid("hist", addr_) < 0 && standinPid("orders", addr_) < 0; }, 10s));
}

TEST_F(Supervision, ReconfigurationStopsRemovedChildrenAndMovesTables) {
  Process p;
  auto c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  ASSERT_NO_FATAL_FAILURE(createOrders(c));
  ASSERT_TRUE(eventually([&] { return standinPid("orders", addr_) > 0 && standinPid("hist", addr_) > 0; }))
      << home_->log();

  // Removing the definition stops its child, and the status record forgets it.
  ASSERT_TRUE(dbrpc::DropExporter(c, kCtx, "orders").has_value());
  // (The child may end first on its own, its state refused.)
  ASSERT_TRUE(eventually([&] {
    return logHas("exporter manager: exporter removed; stopping") && standinPid("orders", addr_) < 0;
  })) << home_->log();
  ASSERT_TRUE(eventually([&] {
    auto r = velmardb_home::AskStatus(addr_);
    return r && !(*r)->Lookup("Exporter_orders_Running").has_value() &&
           (*r)->Lookup("ImportJob_hist_Running").has_value();
  })) << home_->log();

  // After SIGHUP with an identity owner, the table is writable only by
  // that identity.
  ASSERT_TRUE(dbrpc::CreateTable(c, kCtx, "reserved").has_value());
  ASSERT_TRUE(writeTo(c, "reserved", "before.1").has_value());
  const std::string owner = "VELMARDB_TABLE_RESERVED_OWNER = " + me() + "@example.org\n";
  reload(p, owner);
  auto op = connect(true);
  auto anon = connect(false);
  ASSERT_NE(op, nullptr);
  ASSERT_NE(anon, nullptr);
  // The identity owners are applied by a later hook than the policy's.
  int n = 0;
  EXPECT_TRUE(eventually([&] { return refusedAsReadOnly(writeTo(anon, "reserved", "anon." + std::to_string(++n))); }))
      << home_->log();
  EXPECT_TRUE(writeTo(op, "reserved", "op.1").has_value()) << home_->log();
  EXPECT_TRUE(refusedAsReadOnly(writeTo(op, "imported", "op.1"))) << home_->log();

  // An invalid job list is logged and disables the importer, whose table
  // is then free for every writer.
  reload(p, owner + "VELMARDB_HISTORY_IMPORT = hist, HIST\n");
  ASSERT_TRUE(eventually([&] {
    return home_->countLines({"importer manager: invalid VELMARDB_HISTORY_IMPORT config; disabled",
                              "duplicate import job"}) == 1;
  })) << home_->log();
  ASSERT_TRUE(eventually([&] { return standinPid("hist", addr_) < 0; })) << home_->log();
  EXPECT_TRUE(eventually([&] { return writeTo(anon, "imported", "anon." + std::to_string(++n)).has_value(); }))
      << home_->log();
  EXPECT_TRUE(refusedAsReadOnly(writeTo(anon, "reserved", "anon.last"))) << home_->log();

  EXPECT_EQ(terminate(p), 0) << home_->log();
}

}  // namespace

TEST_F(Supervision, AResyncRestartsAnExporterFromAnEmptyState) {
  Process p;
  auto c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  ASSERT_NO_FATAL_FAILURE(createOrders(c));
  // Some state saved first, so that a restart without the resync would
  // resume past zero.
  ASSERT_TRUE(eventually([&] {
    auto r = velmardb_home::AskStatus(addr_);
    return r && (*r)->EvaluateAttrInt("Exporter_orders_DocsIndexed").value_or(0) >= 3;
  })) << home_->log();
  const pid_t before = standinPid("orders", addr_);
  ASSERT_GT(before, 0);

  tolvan::security::SecurityConfig op;
  op.AuthMethods = {"FS"};
  op.Authentication = "OPTIONAL";
  op.Encryption = "PREFERRED";
  op.Integrity = "PREFERRED";
  auto reply = server::askSync(kCtx, addr_, op, "resync", "orders", "");
  ASSERT_TRUE(reply.has_value()) << reply.error().message() << "\n" << home_->log();
  EXPECT_TRUE((*reply)->EvaluateAttrBool("Ok").value_or(false)) << (*reply)->String();

  ASSERT_TRUE(eventually([&] {
    pid_t now = standinPid("orders", addr_);
    return now > 0 && now != before && home_->countLines({"standin orders started from=0"}) == 2;
  })) << home_->log();
  EXPECT_EQ(home_->countLines({"standin orders started from="}), 2) << home_->log();
  EXPECT_EQ(terminate(p), 0) << home_->log();
}
