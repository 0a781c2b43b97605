// Request frames a hostile peer may send after its handshake, sent as raw
// bytes to the real velmardb: each gets a reply or ends only its own
// connection, and the server goes on serving another client. A peer that
// may only read sends them, as the weakest user that can reach these
// operations. Reads on the raw connection fail after a generous limit, so a
// server that stays silent fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/transport.h"
#include "rovel/dbrpc/client/tx.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

class HostileFrames : public velmardb_home::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The local user, proved by FS, writes; everyone else is unauthenticated
    // and may only read.
    const std::string writer = velmardb_home::LocalUser() + "@example.org/127.0.0.1";
    std::string text = "SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n";
    if (::geteuid() == 0) text += "FS_ROOT_TO_VELMAR = false\n";
    text += "ALLOW_READ = " + writer + ", unauthenticated@unmapped/127.0.0.1\n";
    text += "ALLOW_WRITE = " + writer + "\n";
    home_->configure(text);
  }

  // Starts the server with one record in the table "ads", written by the
  // local user.
  void start(Process& p) {
    home_->clearAddress();
    p = home_->start();
    ASSERT_TRUE(p.running());
    addr_ = home_->waitAddress(p);
    ASSERT_FALSE(addr_.empty()) << "no address file; out:\n" << home_->out() << "\nlog:\n" << home_->log();
    auto c = velmardb_home::Connect(addr_, "", {"FS"});
    ASSERT_TRUE(c.has_value()) << c.error().message() << "\nlog:\n" << home_->log();
    auto tx = dbrpc::BeginTable(*c, kCtx, "ads");
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    ASSERT_TRUE(tx->NewRovel(kCtx, "job1", "Owner = \"carol\"\nRequirements = TARGET.Memory > 1\n").has_value());
    ASSERT_TRUE(tx->Commit(kCtx).has_value());
  }

  // A raw transport to the server, handshake done by a reader.
  std::unique_ptr<dbrpc::MsgConn> raw() {
    auto s = velmardb_home::Handshake(addr_);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    if (!s) return nullptr;
    auto [ctx, cancel] = base::Context::WithTimeout(kCtx, 120s);
    cancels_.push_back(std::move(cancel));
    return dbrpc::NewTolvanConn(ctx, s->stream);
  }

  // Another client connects and is served.
  void expectOthersServed() {
    auto other = velmardb_home::Connect(addr_);
    ASSERT_TRUE(other.has_value()) << other.error().message() << "\nlog:\n" << home_->log();
    auto tables = dbrpc::Tables(*other, kCtx);
    ASSERT_TRUE(tables.has_value()) << tables.error().message() << "\nlog:\n" << home_->log();
    EXPECT_NE(std::find(tables->begin(), tables->end(), "ads"), tables->end());
  }

  void TearDown() override {
    for (auto& c : cancels_) c();
  }

  std::vector<base::CancelFunc> cancels_;
};

// The explanation of a match between two existing tables holds both for the
// whole call.
TEST_F(HostileFrames, MatchExplainOfExistingTablesAsReader) {
  Process p;
  ASSERT_NO_FATAL_FAILURE(start(p));
  auto conn = raw();
  ASSERT_NE(conn, nullptr);
  std::string f = dbrpc::req(7, dbrpc::op::MatchExplain);
  dbrpc::putStr(f, "ads");
  dbrpc::putStr(f, "Owner == \"carol\"");
  dbrpc::putStr(f, "ads");
  dbrpc::putStr(f, "");
  ASSERT_TRUE(conn->WriteMsg(f).has_value());
  auto reply = conn->ReadMsg();
  ASSERT_TRUE(reply.has_value()) << reply.error().message() << "\nout:\n" << home_->out() << "\nlog:\n" << home_->log();
  auto head = dbrpc::respHeader(*reply);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->id, 7u);
  EXPECT_EQ(head->status, dbrpc::kStatusOK);
  EXPECT_FALSE(head->body.str().empty());
  expectOthersServed();
  EXPECT_GT(home_->countLines({"velmardb session opened", "level=READ", "read_only=true"}), 0) << home_->log();
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

// A frame too short for its operation byte: answered as a bad request under
// its id when it holds one; without one, its connection ends.
TEST_F(HostileFrames, ShortFramesAreAnsweredOrEndTheirConnection) {
  Process p;
  ASSERT_NO_FATAL_FAILURE(start(p));
  auto withID = raw();
  ASSERT_NE(withID, nullptr);
  std::string eight;
  dbrpc::putU64(eight, 42);
  ASSERT_TRUE(withID->WriteMsg(eight).has_value());
  auto reply = withID->ReadMsg();
  ASSERT_TRUE(reply.has_value()) << reply.error().message() << "\nout:\n" << home_->out() << "\nlog:\n" << home_->log();
  EXPECT_EQ(*reply, dbrpc::resp(42, dbrpc::kStatusBadRequest));
  // The connection goes on serving.
  ASSERT_TRUE(withID->WriteMsg(dbrpc::req(43, dbrpc::op::ListTables)).has_value());
  auto listed = withID->ReadMsg();
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  auto head = dbrpc::respHeader(*listed);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->id, 43u);
  EXPECT_EQ(head->status, dbrpc::kStatusOK);
  expectOthersServed();

  for (const std::string& shorter : {std::string(), std::string("\x01"), std::string(7, '\x02')}) {
    auto conn = raw();
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->WriteMsg(shorter).has_value());
    auto r = conn->ReadMsg();
    ASSERT_FALSE(r.has_value()) << shorter.size() << " bytes answered";
    EXPECT_FALSE(base::Is(r.error(), base::ErrDeadlineExceeded))
        << shorter.size() << " bytes met silence: " << r.error().message();
    expectOthersServed();
  }
  EXPECT_TRUE(velmardb_home::WaitFor(
      [&] {
        return home_->countLines({"dbrpc: request frame too short to hold a request id; closing the connection"}) == 3;
      },
      60s))
      << home_->log();
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

// Every operation of the protocol, sent a body it cannot read (a string
// length running past the frame's end): each is answered under its id, the
// connection or at least the server goes on, and every refusal as malformed
// leaves a log line naming the operation.
TEST_F(HostileFrames, EveryOperationAnswersAMalformedBody) {
  Process p;
  ASSERT_NO_FATAL_FAILURE(start(p));
  std::vector<std::string> refusedAsMalformed;
  for (int code = 1; code <= dbrpc::kMaxOp; ++code) {
    auto conn = raw();
    ASSERT_NE(conn, nullptr) << code;
    const uint64_t id = 1000 + static_cast<uint64_t>(code);
    std::string frame;
    dbrpc::putU64(frame, id);
    dbrpc::putU8(frame, static_cast<uint8_t>(code));
    frame.append("\xff\xff\xff\x7f\x01\x02", 6);
    ASSERT_TRUE(conn->WriteMsg(frame).has_value()) << code;
    // Two operations are one-way by design: a restore chunk is answered at
    // its upload's end, a cancel by the end of the request it names. What
    // follows them must still be answered.
    if (code == static_cast<int>(dbrpc::op::RestoreChunk)) {
      ASSERT_TRUE(conn->WriteMsg(dbrpc::req(id, dbrpc::op::RestoreEnd)).has_value());
    } else if (code == static_cast<int>(dbrpc::op::Cancel)) {
      ASSERT_TRUE(conn->WriteMsg(dbrpc::req(id, dbrpc::op::ListTables)).has_value());
    }
    bool answered = false;
    for (int frames = 0; frames < 1000; ++frames) {
      auto reply = conn->ReadMsg();
      ASSERT_TRUE(reply.has_value()) << "op " << code << " (" << dbrpc::OpName(static_cast<uint8_t>(code))
                                     << ") met " << reply.error().message() << "\nlog:\n" << home_->log();
      auto head = dbrpc::respHeader(*reply);
      ASSERT_TRUE(head.has_value()) << code;
      if (head->id != id) continue;
      answered = true;
      if (head->status == dbrpc::kStatusBadRequest)
        refusedAsMalformed.emplace_back(dbrpc::OpName(static_cast<uint8_t>(code)));
      if (head->status != dbrpc::kStatusItem && head->status != dbrpc::kStatusPage &&
          head->status != dbrpc::kStatusScanStats && head->status != dbrpc::kStatusJoinStats)
        break;
    }
    EXPECT_TRUE(answered) << code;
  }
  EXPECT_FALSE(refusedAsMalformed.empty());
  for (const std::string& name : refusedAsMalformed) {
    EXPECT_TRUE(velmardb_home::WaitFor(
        [&] { return home_->countLines({"dbrpc: malformed request refused", "op=" + name + " "}) >= 1; }, 60s))
        << name << "\n" << home_->log();
  }
  expectOthersServed();
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

}  // namespace
