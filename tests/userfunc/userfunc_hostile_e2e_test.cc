// What a bad user function, or a bad request about one, costs the real
// velmardb: a reader's query over a function that always runs into its
// limit fails once a few calls have, with the function's name, instead of
// paying the limit once per record; and every record control command, sent a
// request it cannot read, answers with an error and logs what it refused
// instead of closing the connection in silence. Every process started is
// killed and reaped also when a check fails.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "rovel/collections/wasm/wat_for_tests.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/record.h"
#include "server_fixture.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/security/security.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"
#include "userfunc/test_modules.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;
namespace tm = tolvan::message;

const base::ContextPtr kCtx = base::Context::Background();

// Loops until its step budget is gone, on every call.
const char* kScriptLoop = "def sloop(x):\n  while true:\n    x = x + 1\n  return x\n";

// Enough records that paying a one-second limit per record takes minutes.
constexpr int kRecords = 400;

class UserFuncHostile : public velmardb_home::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    const std::string me = velmardb_home::LocalUser();
    ASSERT_FALSE(me.empty());
    // The local user, proved through the file system, administers; a
    // session that merely claims a name stays unauthenticated and may only
    // read.
    const std::string admin = me + "@example.org/127.0.0.1";
    std::string text = "SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n";
    if (::geteuid() == 0) text += "FS_ROOT_TO_VELMAR = false\n";
    text += "ALLOW_READ = " + admin + ", unauthenticated@unmapped/127.0.0.1\n";
    text += "ALLOW_WRITE = " + admin + "\nALLOW_ADMINISTRATOR = " + admin + "\nALLOW_DAEMON = " + admin + "\n";
    auto spin = rovel::wasm::testing::Wat(userfunc::testmodules::kSpin);
    const std::string spinPath = tmp_.Join("spin.wasm");
    std::ofstream(spinPath, std::ios::binary).write(reinterpret_cast<const char*>(spin.data()), spin.size());
    const std::string loopPath = tmp_.Join("loop.rvs");
    std::ofstream(loopPath) << kScriptLoop;
    text += "VELMARDB_WASM_FUNCTIONS = w_spin\nVELMARDB_WASM_W_SPIN_PATH = " + spinPath +
            "\nVELMARDB_WASM_W_SPIN_MIN_ARGS = 1\nVELMARDB_WASM_TIMEOUT = 1\n"
            "VELMARDB_SCRIPT_FUNCTIONS = sloop\nVELMARDB_SCRIPT_SLOOP_PATH = " + loopPath + "\n";
    home_->configure(text);
  }

  // A connection negotiated for command as the local user.
  base::Result<std::shared_ptr<tolvan::stream::Stream>> dialFor(int64_t command) {
    auto nc = tolvan::stream::Dial(kCtx, addr_, 10s);
    if (!nc) return std::unexpected(nc.error());
    auto st = std::make_shared<tolvan::stream::Stream>(std::shared_ptr<tolvan::stream::NetConn>(std::move(*nc)));
    tolvan::security::SecurityConfig cc;
    cc.AuthMethods = {"FS"};
    cc.User = velmardb_home::LocalUser();
    cc.Command = command;
    cc.Authentication = "OPTIONAL";
    cc.Encryption = "PREFERRED";
    cc.Integrity = "PREFERRED";
    tolvan::security::Authenticator a(cc, st.get());
    auto neg = a.ClientHandshake(kCtx);
    if (!neg) return std::unexpected(neg.error());
    return st;
  }
};

TEST_F(UserFuncHostile, ReadersQueryOverALoopingFunctionFailsNamingIt) {
  Process p;
  auto reader = startAndConnect(p);
  ASSERT_NE(reader, nullptr);
  std::string as;
  auto writer = velmardb_home::Connect(addr_, "", {"FS"}, &as);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  ASSERT_TRUE(dbrpc::CreateTable(*writer, kCtx, "big").has_value());
  {
    auto tx = dbrpc::BeginTable(*writer, kCtx, "big");
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    std::vector<dbrpc::AdKV> ads;
    for (int i = 0; i < kRecords; ++i) ads.push_back({"r" + std::to_string(i), "Cpus = " + std::to_string(i)});
    auto [rejects, err] = tx->NewRovelBatchPipelined(kCtx, ads, 500);
    ASSERT_FALSE(err.has_value()) << err->message();
    ASSERT_TRUE(tx->Commit(kCtx).has_value());
  }
  EXPECT_FALSE(dbrpc::CreateTable(reader, kCtx, "mine").has_value()) << "the reader may only read";

  const struct {
    std::string constraint, name;
  } cases[] = {{"w_spin(Cpus) > 0", "w_spin"}, {"sloop(Cpus) > 0", "sloop"}};
  for (const auto& c : cases) {
    auto got = dbrpc::QueryTable(reader, kCtx, "big", c.constraint, 0);
    ASSERT_FALSE(got.has_value()) << c.constraint << " answered " << got->size() << " records";
    const std::string msg = got.error().message();
    EXPECT_NE(msg.find("user function " + c.name + " ran into its time or step limit"), std::string::npos) << msg;
    // The reader's connection goes on serving.
    auto other = dbrpc::QueryTable(reader, kCtx, "big", "Cpus == 7", 0);
    ASSERT_TRUE(other.has_value()) << other.error().message();
    EXPECT_EQ(other->size(), 1u);
  }
  // The same bound holds for the server's aggregates: grouped, and with
  // the function in the aggregated expression.
  namespace coll = rovel::collections;
  coll::AggSpec count;
  count.Func = coll::AggCount;
  count.Arg = "*";
  coll::AggSpec sumOf;
  sumOf.Func = coll::AggSum;
  sumOf.Expr = "w_spin(Cpus)";
  coll::GroupCol byCpus;
  byCpus.Attr = "Cpus";
  const struct {
    const char* what;
    std::function<base::Result<dbrpc::AggRowList>()> run;
    std::string name;
  } aggs[] = {
      {"grouped count over a looping filter",
       [&] { return dbrpc::AggregateTable(reader, kCtx, "big", "sloop(Cpus) > 0", {"Cpus"}, {count}); }, "sloop"},
      {"sum of a looping expression",
       [&] {
         return dbrpc::AggregateBucketedTable(reader, kCtx, "big", "true", {byCpus}, {sumOf});
       },
       "w_spin"},
  };
  for (const auto& c : aggs) {
    SCOPED_TRACE(c.what);
    auto got = c.run();
    ASSERT_FALSE(got.has_value()) << "answered " << got->size() << " groups";
    const std::string msg = got.error().message();
    EXPECT_NE(msg.find("user function " + c.name + " ran into its time or step limit"), std::string::npos) << msg;
  }
  EXPECT_GE(home_->countLines({"user functions spent the query's budget", "w_spin"}), 1) << home_->log();
  EXPECT_GE(home_->countLines({"user functions spent the query's budget", "sloop"}), 1) << home_->log();
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

// The record control commands of the daemon: status, sync control, user
// functions, backup and schedules.
TEST_F(UserFuncHostile, EveryControlCommandAnswersAnUnreadableRequest) {
  Process p;
  ASSERT_NE(startAndConnect(p), nullptr);
  const int64_t commands[] = {74005, 74004, 74006, 74007, 74008};
  // Expressions a record cannot hold, and a count the message does not carry.
  const std::vector<std::vector<std::string>> bodies = {
      {"Action = = nonsense"}, {"no equals sign here"}, {"Source = \"open"}};
  for (int64_t command : commands) {
    for (const auto& body : bodies) {
      auto st = dialFor(command);
      ASSERT_TRUE(st.has_value()) << command << ": " << st.error().message();
      auto out = tm::Message::NewMessageForStream(st->get());
      ASSERT_TRUE(out.PutInt(kCtx, static_cast<int64_t>(body.size())).has_value());
      for (const auto& e : body) ASSERT_TRUE(out.PutString(kCtx, e).has_value());
      ASSERT_TRUE(out.PutString(kCtx, "").has_value());
      ASSERT_TRUE(out.PutString(kCtx, "").has_value());
      ASSERT_TRUE(out.FinishMessage(kCtx).has_value());
      auto in = tm::Message::NewMessageFromStream(st->get());
      auto reply = tm::GetRovel(in, kCtx);
      ASSERT_TRUE(reply.has_value()) << command << " " << body[0] << ": " << reply.error().message() << "\n"
                                     << home_->log();
      EXPECT_FALSE((*reply)->EvaluateAttrBool("Ok").value_or(true)) << command;
      EXPECT_NE((*reply)->EvaluateAttrString("Error").value_or("").find("reading request"), std::string::npos)
          << command << ": " << (*reply)->String();
    }
    EXPECT_TRUE(velmardb_home::WaitFor(
        [&] {
          return home_->countLines({"control request refused", "command=" + std::to_string(command)}) >=
                 static_cast<int>(bodies.size());
        },
        60s))
        << command << "\n" << home_->log();
  }
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

}  // namespace
