// The velmardb program as a federation hub over one static spoke that does
// not answer: it claims its tables (a client's write is refused), advertises
// its sources in its status record, routes a retire to the hub, gives its
// tables back when a reload switches federation off, and refuses to start
// beside jobqd sync. Every process started is stopped also when a
// check fails.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/temp_dir.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/record.h"
#include "server/sync_command.h"
#include "status_ask.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::ExitCode;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

template <class F>
bool eventually(F cond, std::chrono::seconds limit = 180s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

base::Status writeTo(const std::shared_ptr<dbrpc::Client>& c, const std::string& table, const std::string& key) {
  auto tx = dbrpc::BeginTable(c, kCtx, table);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = tx->NewRovel(kCtx, key, "Owner = \"alice\""); !st) return st;
  return tx->Commit(kCtx);
}

class FederationHub : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = std::make_unique<velmardb_home::Home>(VELMARDB_PATH, tmp_.path());
  }

  // The operator is the test's own user, proved through the file system.
  static std::string access() {
    const std::string op = velmardb_home::LocalUser() + "@example.org/127.0.0.1";
    return "SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n"
           "FS_ROOT_TO_VELMAR = false\n"
           "ALLOW_READ = " + op + ", unauthenticated@unmapped/127.0.0.1, alice@example.org/127.0.0.1\n" +
           "ALLOW_WRITE = " + op + ", unauthenticated@unmapped/127.0.0.1\n" +
           "ALLOW_DAEMON = " + op + "\n";
  }
  static std::string settings(const std::string& extra) {
    return access() +
           "VELMARDB_FEDERATE_SPOKES = ap1\n"
           "VELMARDB_FEDERATE_SPOKE_AP1_JOBQD = ap1@submit01.example.org\n"
           // Nothing listens on port 1: the runners keep retrying.
           "VELMARDB_FEDERATE_SPOKE_AP1_ADDRESS = <127.0.0.1:1>\n"
           "VELMARDB_FEDERATE_STATE_INTERVAL = 1\n" + extra;
  }

  base::TempDir tmp_;
  std::unique_ptr<velmardb_home::Home> home_;
  Process server_;
  std::string addr_;
};

TEST_F(FederationHub, OwnsItsTablesAdvertisesItsSourcesAndRetires) {
  ASSERT_FALSE(velmardb_home::LocalUser().empty());
  home_->configure(settings(""));
  auto c = home_->startAndConnect(server_, &addr_);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(home_->countLines({"federate: running as a federation hub", "static_spokes=1"}), 1) << home_->log();

  // The summary arrives with the hub's first state pass.
  ASSERT_TRUE(eventually([&] {
    auto r = velmardb_home::AskStatus(addr_);
    return r && (*r)->EvaluateAttrInt("SourcesTotal").value_or(0) == 1;
  })) << home_->log();
  auto r = velmardb_home::AskStatus(addr_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE((*r)->Lookup("FederationConstraint").has_value()) << (*r)->String();

  // The hub's tables belong to "federation": a client cannot write them.
  ASSERT_TRUE(eventually([&] {
    auto st = writeTo(*c, "jobs", "job1.submit01.example.org");
    return !st && base::Is(st.error(), dbrpc::ErrTableReadOnly);
  })) << home_->log();
  // Other tables stay the clients'.
  ASSERT_TRUE(dbrpc::CreateTable(*c, kCtx, "ads").has_value());
  EXPECT_TRUE(writeTo(*c, "ads", "ad1").has_value()) << home_->log();

  // A retire reaches the hub: an unknown source is the hub's refusal, not
  // "not a federation hub".
  tolvan::security::SecurityConfig op;
  op.AuthMethods = {"FS"};
  op.Authentication = "OPTIONAL";
  op.Encryption = "PREFERRED";
  op.Integrity = "PREFERRED";
  auto reply = server::askSync(kCtx, addr_, op, "retire", "ap9@submit09.example.org", "");
  ASSERT_TRUE(reply.has_value()) << reply.error().message() << "\n" << home_->log();
  EXPECT_FALSE((*reply)->EvaluateAttrBool("Ok").value_or(true)) << (*reply)->String();
  EXPECT_NE((*reply)->EvaluateAttrString("Error").value_or(""), "this daemon is not a federation hub")
      << (*reply)->String();

  // A reload without spokes stops the hub and gives its tables back.
  home_->configure(access());
  server_.signal(SIGHUP);
  ASSERT_TRUE(eventually([&] {
    auto r = velmardb_home::AskStatus(addr_);
    return r && !(*r)->Lookup("FederationConstraint").has_value() && !(*r)->Lookup("SourcesTotal").has_value();
  })) << home_->log();
  EXPECT_TRUE(eventually([&] { return writeTo(*c, "jobs", "job2.submit01.example.org").has_value(); }))
      << home_->log();

  server_.signal(SIGTERM);
  EXPECT_EQ(ExitCode(server_.wait(120s)), 0) << home_->log();
}

TEST_F(FederationHub, RefusesToStartBesideJobqdSync) {
  ASSERT_FALSE(velmardb_home::LocalUser().empty());
  home_->configure(settings("VELMARDB_SYNC_JOBQD = true\n"));
  server_ = home_->start();
  const int code = ExitCode(server_.wait(120s));
  EXPECT_NE(code, 0);
  const std::string said = home_->out() + home_->log();
  EXPECT_NE(said.find("VELMARDB_FEDERATE_JOBQD_CONSTRAINT / VELMARDB_FEDERATE_SPOKES and VELMARDB_SYNC_JOBQD cannot "
                      "both be set"),
            std::string::npos)
      << said;
}

}  // namespace
