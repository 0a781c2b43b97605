/*
 * Tests the status reply at two levels: a reporter called directly, and the registered command
 * answering over a loopback connection. The direct test gives the reporter different pairs of
 * publish and augment functions and checks the reply's values and attribute order. The loopback
 * tests run a command server on its own thread, then connect, authenticate as a chosen user, send
 * one record and read one back. Teardown cancels the server's context before joining its thread.
 */
#include "server/status_command.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "rovel/record.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/security/security.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"

namespace server {
namespace {

using namespace std::chrono_literals;

// Lists names in stored order and as spelled, since the order of the reply is part of what is
// tested; a lookup by name would not show an attribute's place.
std::vector<std::string> writtenNames(const rovel::Rovel& r) {
  std::vector<std::string> out;
  for (const auto& a : r.tree()->Attributes) out.push_back(a->Name);
  return out;
}

PublishFunc genericAttrs() {
  return [](rovel::Rovel& r) {
    r.InsertAttrString("Name", "velmardb@submit01.example.org");
    r.InsertAttrString("MyAddress", "<10.0.0.9:1>");
  };
}

// The returned function outlives this call, so it holds its own copy of address. Tables, sources
// and the rest stay at AdInput's defaults, which is why the reply reports NumTables 0.
AugmentFunc databasePart(std::string address) {
  return [address](rovel::Rovel& r) {
    AdInput in;
    in.Address = address;
    in.Watch = true;
    AddAttrs(r, in);
  };
}

// Each case must begin with MyType and end with Ok, whichever of the two functions is absent. With
// both present, the database part's address replaces the generic one; when that address is empty,
// the generic value stays.
TEST(StatusReporter, ReplyShape) {
  struct Case {
    const char* what;
    PublishFunc publish;
    AugmentFunc augment;
    std::string wantAddress;  // empty: none
  };
  const Case cases[] = {
      {"both", genericAttrs(), databasePart("127.0.0.1:7000"), "<127.0.0.1:7000>"},
      {"database part without an address", genericAttrs(), databasePart(""), "<10.0.0.9:1>"},
      {"no publisher", nullptr, databasePart("127.0.0.1:7000"), "<127.0.0.1:7000>"},
      {"neither", nullptr, nullptr, ""},
  };
  auto empty = rovel::Rovel::New();
  for (const auto& c : cases) {
    statusReporter rep(c.publish, c.augment);
    auto r = rep.handle(*empty);
    auto names = writtenNames(*r);
    ASSERT_GE(names.size(), 2u) << c.what;
    EXPECT_EQ(names.front(), "MyType") << c.what;
    EXPECT_EQ(names.back(), "Ok") << c.what;
    EXPECT_EQ(*r->EvaluateAttr("MyType").StringValue(), "VelmarDB") << c.what;
    EXPECT_TRUE(*r->EvaluateAttr("Ok").BoolValue()) << c.what;
    EXPECT_FALSE(r->Lookup("UpdateSequenceNumber").has_value()) << c.what;
    if (c.wantAddress.empty()) {
      EXPECT_FALSE(r->Lookup("MyAddress").has_value()) << c.what;
      EXPECT_EQ(names.size(), 2u) << c.what;
    } else {
      EXPECT_EQ(*r->EvaluateAttr("MyAddress").StringValue(), c.wantAddress) << c.what;
    }
    if (c.publish) {
      // The generic MyAddress keeps its place right after Name.
      EXPECT_EQ(names[1], "Name") << c.what;
      EXPECT_EQ(names[2], "MyAddress") << c.what;
    }
  }
}

// The command served by a Tolvan command server on a loopback port.
class Served {
 public:
  Served() {
    auto sc = std::make_shared<tolvan::security::SecurityConfig>();
    sc->AuthMethods = {"CLAIMTOBE"};
    sc->Authentication = "REQUIRED";
    sc->Encryption = "PREFERRED";
    sc->UIDDomain = "example.org";
    commands = tolvan::server::Server::New(sc);
    commands->HandshakeDeadline = 5s;
    // rfind from position 0 is a prefix test: alice passes with or without a domain after it,
    // mallory does not, and a level other than READ is refused.
    commands->Authorizer = [](const std::string& level, const std::string&, const std::string& user) {
      return level == "READ" && user.rfind("alice", 0) == 0;
    };
    registerSyncStatus(*commands, genericAttrs(), databasePart("127.0.0.1:7000"));
    // Port 0 lets the system pick a free port; ask reads the chosen one from listener->Addr().
    auto l = tolvan::stream::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener = std::move(*l);
    std::tie(ctx, cancel) = base::Context::WithCancel(base::Context::Background());
    // Started last, since the thread uses commands, listener and ctx through this; the object must
    // stay where it is while the thread runs.
    thread = std::thread([this] { (void)commands->Serve(ctx, *listener); });
  }
  ~Served() {
    // cancel comes first: join waits until Serve returns, and the cancelled context is what tells
    // it to stop.
    cancel();
    thread.join();
  }

  // The reply to request as user, or the error of the exchange.
  base::Result<std::shared_ptr<rovel::Rovel>> ask(const std::string& user, const rovel::Rovel& request) {
    auto bg = base::Context::Background();
    auto c = tolvan::stream::Dial(bg, listener->Addr(), 2s);
    if (!c) return std::unexpected(c.error());
    tolvan::stream::Stream st(std::shared_ptr<tolvan::stream::NetConn>(std::move(*c)));
    tolvan::security::SecurityConfig cc;
    cc.AuthMethods = {"CLAIMTOBE"};
    cc.User = user;
    cc.Command = kStatusCommand;
    tolvan::security::Authenticator a(cc, &st);
    auto neg = a.ClientHandshake(bg);
    if (!neg) return std::unexpected(neg.error());
    auto out = tolvan::message::Message::NewMessageForStream(&st);
    if (auto s = tolvan::message::PutRovel(out, bg, request); !s) return std::unexpected(s.error());
    if (auto s = out.FinishMessage(bg); !s) return std::unexpected(s.error());
    auto in = tolvan::message::Message::NewMessageFromStream(&st);
    return tolvan::message::GetRovel(in, bg);
  }

  std::unique_ptr<tolvan::server::Server> commands;
  std::unique_ptr<tolvan::stream::Listener> listener;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::thread thread;
};

TEST(StatusCommand, AnswersAnyRequestOverLoopback) {
  Served sv;
  auto empty = rovel::Rovel::New();
  auto some = rovel::Rovel::New();
  some->InsertAttrString("Command", "anything");
  // An empty record and one with an unrelated attribute must get the same answer, so the request's
  // content has no say in it.
  for (const auto* req : {empty.get(), some.get()}) {
    auto r = sv.ask("alice", *req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*(*r)->EvaluateAttr("MyType").StringValue(), "VelmarDB");
    EXPECT_TRUE(*(*r)->EvaluateAttr("Ok").BoolValue());
    EXPECT_EQ(*(*r)->EvaluateAttr("MyAddress").StringValue(), "<127.0.0.1:7000>");
    EXPECT_EQ(*(*r)->EvaluateAttrInt("NumTables"), 0);
  }
  EXPECT_EQ(sv.commands->CommandPerms(kStatusCommand), std::vector<std::string>{"READ"});
}

TEST(StatusCommand, RefusedBelowRead) {
  Served sv;
  // The same server answers an identity with READ, so the refusal below is
  // the authorization's and not a broken exchange.
  ASSERT_TRUE(sv.ask("alice", *rovel::Rovel::New()).has_value());
  auto r = sv.ask("mallory", *rovel::Rovel::New());
  ASSERT_FALSE(r.has_value());
  // Matching the command number and DENIED keeps an unrelated failure, such as a dial that timed
  // out, from passing as the refusal.
  EXPECT_NE(r.error().message().find("server refused command " + std::to_string(kStatusCommand) + " (DENIED)"),
            std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace server
