/*
 * Tests the session cache, the text claims that carry sessions from a parent process to its child,
 * and the resumption of a cached session by id. The first tests call the cache, the claim parser
 * and the minting function directly. The resumption tests run a real handshake between two threads
 * over loopback: serverSide and clientSide build the configurations, and overLoopback runs both
 * ends and returns their results in an Outcome. Client and server get caches of their own there,
 * so a test can let one side know a session that the other does not.
 */
#include "tolvan/security/session_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/typed_error.h"
#include "rovel/record.h"
#include "tolvan/message/message.h"
#include "tolvan/security/security.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"

namespace tolvan::security {
namespace {

using Clock = SessionEntry::Clock;
using namespace std::chrono_literals;

// The attributes a handshake would leave in a cached policy. The commands go in as one
// comma-separated string, the form that LookupByCommand and the inherited claims work on.
std::shared_ptr<rovel::Rovel> policyWith(std::string cmds) {
  auto p = rovel::Rovel::New();
  p->InsertAttrString(kPolicyUser, "alice@example.org");
  p->InsertAttrBool(kPolicyAuthenticated, true);
  p->InsertAttrString(kPolicyValidCommands, std::move(cmds));
  return p;
}

// Passing {} as exp gives the epoch, which means no expiration. The lease of 3600 s plays no part
// in IsExpired, which reads the expiration alone.
std::shared_ptr<SessionEntry> entry(std::string id, std::string addr, Clock::time_point exp, std::string tag = "",
                                    std::string cmds = "60008,60043") {
  return NewSessionEntry(std::move(id), std::move(addr), KeyInfo{std::string(32, 'k'), "AES"}, policyWith(cmds), exp,
                         3600s, std::move(tag), Clock::now());
}

TEST(SessionCache, StoreReplacesAndSweepsExpired) {
  // A local cache keeps the size checks exact: sessions that other tests leave in the process-wide
  // cache do not count here.
  SessionCache c;
  c.Store(entry("s1", "<127.0.0.1:9618>", {}));
  c.Store(entry("s1", "<127.0.0.1:9619>", {}));
  // Both entries have the id "s1", so the second takes the place of the first and the size stays
  // 1. The changed port shows which of the two survived.
  ASSERT_EQ(c.Size(), 1u);
  EXPECT_EQ(c.Lookup("s1")->Addr(), "<127.0.0.1:9619>");
  c.Store(entry("old", "<127.0.0.1:9618>", Clock::now() - 10s));
  EXPECT_EQ(c.Lookup("old"), nullptr);  // expired entries are never handed out
  // The pause lasts over a second so that the next Store sweeps. The size of 2 after it stands for
  // "s1", which has no expiration, and "s2", which has an hour left; with "old" still held it
  // would be 3.
  std::this_thread::sleep_for(1100ms);
  c.Store(entry("s2", "<127.0.0.1:9618>", Clock::now() + 1h));
  EXPECT_EQ(c.Size(), 2u);  // the sweep dropped "old"
  EXPECT_EQ(c.Snapshot().size(), 2u);
}

// A match needs the tag, the address and the command together, on an unexpired entry. The four
// entry and query parts are varied one at a time, so a row that finds nothing fails for a single
// reason.
TEST(SessionCache, LookupByCommand) {
  SessionCache c;
  c.Store(entry("a", "<127.0.0.1:9618>", {}, "", "60008,60043"));
  c.Store(entry("b", "<127.0.0.1:9700>", {}, "family", "60008"));
  c.Store(entry("x", "<127.0.0.1:9800>", Clock::now() - 1s, "", "60008"));
  // The row with "6000" is a prefix of the cached "60008": a plain substring search of the command
  // list would find it, a comparison of whole numbers does not.
  struct Case {
    std::string tag, addr, cmd;
    std::string want;  // "" = not found
  } cases[] = {
      {"", "<127.0.0.1:9618>", "60008", "a"},
      {"", "<127.0.0.1:9618>", "60043", "a"},
      {"", "<127.0.0.1:9618>", "6000", ""},  // whole numbers only
      {"", "<127.0.0.1:9618>", "74000", ""},
      {"", "<127.0.0.1:9700>", "60008", ""},  // other tag
      {"family", "<127.0.0.1:9700>", "60008", "b"},
      {"", "<127.0.0.1:9800>", "60008", ""},  // expired
      {"", "<127.0.0.1:9999>", "60008", ""},
  };
  for (const auto& tc : cases) {
    auto [e, found] = c.LookupByCommand(tc.tag, tc.addr, tc.cmd);
    // An empty want doubles as "not found", so found must be true exactly when want names an id.
    // The id is compared only then, because the entry may be null otherwise.
    EXPECT_EQ(found, !tc.want.empty()) << tc.addr << " " << tc.cmd;
    if (found) {
      EXPECT_EQ(e->ID(), tc.want);
    }
  }
}

// A claim has seven fields, so six '*' signs. An empty field still counts: "s2*addr**AES*0**" has
// an empty key, user and command list and is accepted, while one '*' fewer or more gives six or
// eight fields and rejects the claim.
TEST(InheritedSessions, ParseTable) {
  // "<127.0.0.1:9618>" in hex, and "alice" in hex.
  const std::string addr = "3c3132372e302e302e313a393631383e";
  // 64 hex digits decode to 32 bytes, each 0xaa, which is what the key check further down expects.
  const std::string key(64, 'a');
  // The row 18000000020 parses as a number but cannot be held by a clock that counts nanoseconds
  // in 64 signed bits: that ends near 9.2 billion seconds. Unchecked, the conversion would
  // overflow into a wrong date.
  struct Case {
    std::string value;
    size_t count;
  } cases[] = {
      {"", 0},
      {"1234 <127.0.0.1:9618>", 0},  // the parent's pid and address are not sessions
      {"SessionKey:s1*" + addr + "*" + key + "*AES*0*616c696365*60008,60043", 1},
      {"1234 <127.0.0.1:9618> SessionKey:s1*" + addr + "**AES*0*616c696365*60008", 1},
      {"SessionKey:s1*" + addr + "*" + key + "*AES*0*616c696365*60008 SessionKey:s2*" + addr + "**AES*0**", 2},
      {"SessionKey:*" + addr + "**AES*0**60008", 0},                // no id
      {"SessionKey:s1*" + addr + "*zz*AES*0**60008", 0},            // bad hex
      {"SessionKey:s1*" + addr + "*abc*AES*0**60008", 0},           // odd hex
      {"SessionKey:s1*" + addr + "**AES*-1**60008", 0},             // negative expiration
      {"SessionKey:s1*" + addr + "**AES*99999999999999999**1", 0},  // expiration out of range
      {"SessionKey:s1*" + addr + "**AES*18000000020**1", 0},        // past the clock's range
      {"SessionKey:s1*" + addr + "**AES*0**60008;rm", 0},           // commands not decimal
      {"SessionKey:s1*" + addr + "**AES*0*", 0},                    // too few fields
      {"SessionKey:s1*" + addr + "**AES*0***", 0},                  // too many fields
      {"FamilySessionKey:s1*" + addr + "**AES*0**60008", 0},
      {"SessionKey:s1*" + addr + "**AES*x**60008", 0},
  };
  // A rejected claim is dropped without an error, so the count is the one sign of it. The value is
  // printed on a mismatch to tell which row failed.
  for (const auto& tc : cases) {
    auto got = parseInheritedSessions(tc.value);
    EXPECT_EQ(got.size(), tc.count) << tc.value;
    for (const auto& e : got) EXPECT_TRUE(e->IsInherited());
  }
  // One claim is followed through all its fields, with an expiration other than 0 so that the
  // conversion from Unix seconds is covered as well.
  auto one = parseInheritedSessions("SessionKey:s1*" + addr + "*" + key + "*AES*1900000000*616c696365*60008,60043");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->ID(), "s1");
  EXPECT_EQ(one[0]->Addr(), "<127.0.0.1:9618>");
  ASSERT_TRUE(one[0]->KeyInfo().has_value());
  EXPECT_EQ(one[0]->KeyInfo()->Data, std::string(32, '\xaa'));
  EXPECT_EQ(one[0]->KeyInfo()->Protocol, "AES");
  EXPECT_EQ(one[0]->Expiration(), Clock::time_point{std::chrono::seconds(1900000000)});
  EXPECT_EQ(one[0]->Policy()->EvaluateAttrString(kPolicyUser).value_or(""), "alice");
  // Formatting the parsed entry must give back the same text, character for character. That pins
  // the field order, the lower-case hex and the command list, on which parent and child have to
  // agree.
  EXPECT_EQ(FormatInheritedSession(*one[0]),
            "SessionKey:s1*" + addr + "*" + key + "*AES*1900000000*616c696365*60008,60043");
}

TEST(InheritedSessions, ImportClearsThePrivateVariable) {
  // The entry starts out as not inherited, so the IsInherited check below shows that the import
  // sets the mark and not the parent's entry.
  auto e = entry("inh1", "<127.0.0.1:9618>", {});
  ::setenv("VELMAR_INHERIT", "4321 <127.0.0.1:9618>", 1);
  ::setenv("VELMAR_PRIVATE_INHERIT", FormatInheritedSession(*e).c_str(), 1);
  // Called directly because GetSessionCache imports on its first use only, and another test in the
  // same process may already have caused that.
  auto c = importSessionCache();
  ::unsetenv("VELMAR_INHERIT");
  // Looking up by command shows that the address and the command list came through the
  // environment, not just the id.
  auto [found, ok] = c->LookupByCommand("", "<127.0.0.1:9618>", "60008");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(found->IsInherited());
  EXPECT_EQ(found->ID(), "inh1");
  // The claim holds the key, so the import must take the variable out of the environment, where
  // children started later would inherit it.
  EXPECT_EQ(std::getenv("VELMAR_PRIVATE_INHERIT"), nullptr);
  EXPECT_EQ(GetSessionCache(), GetSessionCache());
}

// Minting stores into the process-wide cache, so this test cannot use a local one. It invalidates
// both of its sessions at the end to leave nothing behind for other tests.
TEST(MintedSessions, ClaimRoundTripsAndInvalidateRemoves) {
  auto m = MintInheritableSessionWithLimits("127.0.0.1:9618", std::nullopt, {74000});
  ASSERT_TRUE(m.has_value()) << m.error().message();
  auto cache = GetSessionCache();
  auto stored = cache->Lookup(m->ID);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->IsInherited());
  ASSERT_TRUE(stored->KeyInfo().has_value());
  EXPECT_EQ(stored->KeyInfo()->Data.size(), 32u);
  EXPECT_EQ(stored->Policy()->EvaluateAttrString(kPolicyUser).value_or(""), "velmar@parent");
  EXPECT_FALSE(stored->Policy()->Lookup("LimitAuthorization"));

  // The child reads back the same session from its claim.
  auto back = parseInheritedSessions(m->Claim);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]->ID(), m->ID);
  EXPECT_EQ(back[0]->Addr(), "127.0.0.1:9618");
  EXPECT_EQ(back[0]->KeyInfo()->Data, stored->KeyInfo()->Data);
  EXPECT_EQ(back[0]->Policy()->EvaluateAttrString(kPolicyValidCommands).value_or(""), "74000");
  // The same pointer must come back: the lookup hands out the stored entry itself, not an equal
  // copy. 74005 was not among the minted commands and finds nothing.
  EXPECT_EQ(cache->LookupByCommand("", "127.0.0.1:9618", "74000").first, stored);
  EXPECT_FALSE(cache->LookupByCommand("", "127.0.0.1:9618", "74005").second);

  // The second session has the same address and command as the first, so a lookup by command could
  // return either one. From here on the sessions are told apart by id.
  auto other = MintInheritableSessionWithLimits("127.0.0.1:9618", std::vector<std::string>{"READ"}, {74000});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->ID, m->ID);
  EXPECT_EQ(cache->Lookup(other->ID)->Policy()->EvaluateAttrString("LimitAuthorization").value_or(""), "READ");

  EXPECT_TRUE(cache->Invalidate(m->ID));
  EXPECT_FALSE(cache->Lookup(m->ID));
  // The second call for the same id returns false, since the first already removed the session.
  EXPECT_FALSE(cache->Invalidate(m->ID));
  EXPECT_TRUE(cache->Invalidate(other->ID));
}

// ---- Resumption over loopback ----

struct Outcome {
  // Both results start as errors. A side that returns early, for instance because Accept failed,
  // then shows up as "unset" and not as a success.
  base::Result<SecurityNegotiation> server = std::unexpected(base::Error::New("unset"));
  base::Result<SecurityNegotiation> client = std::unexpected(base::Error::New("unset"));
  std::string echoed;
};

// Runs one handshake with the server in its own thread and the client in the calling one. If both
// sides succeed, the client sends "hello" and the server answers "hello!", which shows that the
// two ends hold matching stream keys after the handshake. Port 0 lets the system choose a free
// port, so runs do not collide.
Outcome overLoopback(const SecurityConfig& serverCfg, const SecurityConfig& clientCfg) {
  Outcome o;
  auto ctx = base::Context::Background();
  auto l = stream::Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  if (!l) return o;
  std::thread srv([&] {
    auto conn = (*l)->Accept();
    if (!conn) return;
    stream::Stream s(std::shared_ptr<stream::NetConn>(std::move(*conn)));
    auto m = message::Message::NewMessageFromStream(&s);
    // The command number must be read off the first message before the handshake, which then
    // continues on that same message object.
    auto cmd = m.GetInt(ctx);
    if (!cmd) return;
    Authenticator a(serverCfg, &s);
    o.server = a.ServerHandshakeWithMessage(ctx, m, *cmd);
    if (o.server) {
      auto in = message::Message::NewMessageFromStream(&s);
      auto text = in.GetString(ctx);
      auto out = message::Message::NewMessageForStream(&s);
      (void)out.PutString(ctx, text.value_or("?") + "!");
      (void)out.FinishMessage(ctx);
    }
    (void)s.Close();
  });
  auto conn = stream::Dial(ctx, (*l)->Addr(), 5s);
  EXPECT_TRUE(conn.has_value());
  if (conn) {
    stream::Stream s(std::shared_ptr<stream::NetConn>(std::move(*conn)));
    Authenticator c(clientCfg, &s);
    o.client = c.ClientHandshake(ctx);
    if (o.client) {
      // The stream's state has to agree with what the negotiation reported, so a result that
      // claims encryption over a plain stream fails here.
      EXPECT_EQ(s.IsEncrypted(), o.client->Encryption);
      auto out = message::Message::NewMessageForStream(&s);
      (void)out.PutString(ctx, "hello");
      (void)out.FinishMessage(ctx);
      auto in = message::Message::NewMessageFromStream(&s);
      o.echoed = in.GetString(ctx).value_or("");
    }
    (void)s.Close();
  } else {
    (*l)->Close();
  }
  // The thread writes into o by reference. Joining first makes o.server complete before it is
  // returned and keeps the locals alive until the thread is done with them. When dialing failed,
  // the listener was closed above so that a blocked Accept returns and this join can end.
  srv.join();
  return o;
}

SecurityConfig serverSide(std::shared_ptr<SessionCache> cache) {
  SecurityConfig s;
  s.AuthMethods = {"CLAIMTOBE"};
  s.UIDDomain = "example.org";
  s.Authentication = "REQUIRED";
  s.Encryption = "REQUIRED";
  s.Cache = std::move(cache);
  s.RemoteVersion = "server 1";
  return s;
}

// PeerName is the address under which the client files its session. It is a fixed text and not the
// port the listener really got, so entries made by hand with the same address fit.
SecurityConfig clientSide(std::shared_ptr<SessionCache> cache) {
  SecurityConfig c;
  c.AuthMethods = {"CLAIMTOBE"};
  c.User = "alice";
  c.Command = 74000;
  c.Encryption = "REQUIRED";
  c.Authentication = "REQUIRED";
  c.PeerName = "<127.0.0.1:9618>";
  c.Cache = std::move(cache);
  return c;
}

// The first handshake fills both caches under one session id; the second names that id. Both sides
// then have to report Resumed, with the user and the authentication taken from the cached session.
TEST(Resumption, ResumesByIdWithoutKeyExchange) {
  auto sc = std::make_shared<SessionCache>();
  auto cc = std::make_shared<SessionCache>();
  auto first = overLoopback(serverSide(sc), clientSide(cc));
  ASSERT_TRUE(first.server.has_value()) << first.server.error().message();
  ASSERT_TRUE(first.client.has_value()) << first.client.error().message();
  EXPECT_FALSE(first.client->Resumed);
  const std::string sid = first.client->SessionID;
  ASSERT_NE(cc->Lookup(sid), nullptr);
  ASSERT_NE(sc->Lookup(sid), nullptr);
  EXPECT_EQ(cc->Lookup(sid)->Addr(), "<127.0.0.1:9618>");
  EXPECT_EQ(cc->Lookup(sid)->LastPeerVersion(), "server 1");
  ASSERT_TRUE(cc->Lookup(sid)->KeyInfo().has_value());
  // Each side stored its own entry, so equal key bytes show that both derived the same key.
  // Resumption depends on this, as no new key is agreed.
  EXPECT_EQ(cc->Lookup(sid)->KeyInfo()->Data, sc->Lookup(sid)->KeyInfo()->Data);

  auto rc = clientSide(cc);
  rc.SessionID = sid;
  rc.User.clear();  // a resumed session runs no method
  auto second = overLoopback(serverSide(sc), rc);
  ASSERT_TRUE(second.server.has_value()) << second.server.error().message();
  ASSERT_TRUE(second.client.has_value()) << second.client.error().message();
  EXPECT_TRUE(second.client->Resumed);
  EXPECT_TRUE(second.server->Resumed);
  EXPECT_TRUE(second.server->ClientConfig->ECDHPublicKey.empty());  // no new key exchange
  EXPECT_TRUE(second.client->Encryption);
  EXPECT_TRUE(second.server->Authentication);
  EXPECT_EQ(second.server->User, "alice@example.org");
  EXPECT_EQ(second.client->SessionID, sid);
  EXPECT_EQ(second.echoed, "hello!");
  EXPECT_EQ(sc->Size(), 1u);  // resuming stores no new session
}

// The client looks in its own cache first and fails there, with the reason checked below. The
// server's result is left unchecked in this first part, because it only sees a connection that
// ends.
TEST(Resumption, UnknownSessionFailsOnBothSides) {
  auto sc = std::make_shared<SessionCache>();
  auto cc = std::make_shared<SessionCache>();
  auto rc = clientSide(cc);
  rc.SessionID = "nosuch";
  auto o = overLoopback(serverSide(sc), rc);
  ASSERT_FALSE(o.client.has_value());
  ASSERT_NE(base::As<SessionResumptionError>(o.client.error()), nullptr);
  EXPECT_EQ(base::As<SessionResumptionError>(o.client.error())->Reason, "pre-registered session not found in cache");

  // Known to the client, forgotten by the server.
  cc->Store(entry("lost", "<127.0.0.1:9618>", {}));
  rc.SessionID = "lost";
  // This time the client's lookup succeeds and the id reaches the server, which does not know it.
  // The refusal must come back to the client as the same error type.
  o = overLoopback(serverSide(sc), rc);
  ASSERT_FALSE(o.client.has_value());
  ASSERT_NE(base::As<SessionResumptionError>(o.client.error()), nullptr);
  ASSERT_FALSE(o.server.has_value());
  EXPECT_NE(base::As<SessionResumptionError>(o.server.error()), nullptr);
}

TEST(Resumption, SessionWithoutKeyIsNotResumed) {
  auto sc = std::make_shared<SessionCache>();
  auto cc = std::make_shared<SessionCache>();
  // No KeyInfo at all, as opposed to an empty key. The entry is otherwise usable: it has no
  // expiration and lists the command 74000, so the absent key is what stops the resumption.
  auto bare = NewSessionEntry("bare", "<127.0.0.1:9618>", std::nullopt, policyWith("74000"), {}, 0s, "", Clock::now());
  sc->Store(bare);
  cc->Store(bare);
  auto rc = clientSide(cc);
  rc.SessionID = "bare";
  auto o = overLoopback(serverSide(sc), rc);
  ASSERT_FALSE(o.client.has_value());
  EXPECT_NE(base::As<SessionResumptionError>(o.client.error()), nullptr);

  // A client that skips its own check still gets no session from the server.
  cc->Store(entry("bare", "<127.0.0.1:9618>", {}));
  // The client's "bare" now has a key and passes its own check, while the server still holds the
  // entry without one. The refusal can therefore only come from the server.
  o = overLoopback(serverSide(sc), rc);
  ASSERT_FALSE(o.server.has_value());
  EXPECT_NE(base::As<SessionResumptionError>(o.server.error()), nullptr);
  ASSERT_FALSE(o.client.has_value());
}

TEST(Resumption, ExpiredSessionIsNotResumed) {
  auto cc = std::make_shared<SessionCache>();
  // Lookup does not return an entry past its expiration, so to the client this is the same as an
  // unknown id.
  cc->Store(entry("gone", "<127.0.0.1:9618>", Clock::now() - 1s));
  auto rc = clientSide(cc);
  rc.SessionID = "gone";
  auto o = overLoopback(serverSide(std::make_shared<SessionCache>()), rc);
  ASSERT_FALSE(o.client.has_value());
  EXPECT_NE(base::As<SessionResumptionError>(o.client.error()), nullptr);
}

// The parent's and the family's names are trusted without a policy, so only an
// inherited session may carry them; a peer claiming one afresh is refused, and
// a session it might have left in the cache never exists.
TEST(Resumption, InheritedOnlyNamesNeedAnInheritedSession) {
  // The last name differs from the first in upper and lower case alone, which shows that the
  // reserved names are compared without regard to case.
  for (const char* name : {"velmar@parent", "velmar@family", "velmar@PARENT"}) {
    auto sc = std::make_shared<SessionCache>();
    auto c = clientSide(std::make_shared<SessionCache>());
    c.User = name;
    auto o = overLoopback(serverSide(sc), c);
    ASSERT_FALSE(o.server.has_value()) << name;
    EXPECT_NE(o.server.error().message().find("reserved for inherited sessions"), std::string::npos)
        << o.server.error().message();
    EXPECT_EQ(sc->Size(), 0u) << name;
  }
  // A plain session stored under the name (as an older server could have
  // stored it) does not carry it either.
  {
    auto sc = std::make_shared<SessionCache>();
    auto cc = std::make_shared<SessionCache>();
    auto e = entry("plain1", "<127.0.0.1:9618>", {});
    auto claim = FormatInheritedSession(*e);
    auto parsed = parseInheritedSessions(claim);
    ASSERT_EQ(parsed.size(), 1u);
    // The client's copy went through a claim and so counts as inherited. The server's copy below
    // does not, and it is the server's copy that decides.
    cc->Store(parsed[0]);
    auto policy = rovel::Rovel::New();
    policy->InsertAttrString(kPolicyUser, "velmar@parent");
    policy->InsertAttrBool(kPolicyAuthenticated, true);
    policy->InsertAttrString(kPolicyValidCommands, "74000");
    // Same id and same key as the client's entry, so the resumption would work but for the name in
    // the policy.
    sc->Store(NewSessionEntry("plain1", "<127.0.0.1:9618>", e->KeyInfo(), policy, {}, 0s, "", Clock::now()));
    auto rc = clientSide(cc);
    rc.SessionID = "plain1";
    rc.User.clear();
    auto o = overLoopback(serverSide(sc), rc);
    ASSERT_FALSE(o.server.has_value());
    EXPECT_NE(o.server.error().message().find("reserved for inherited sessions"), std::string::npos);
  }
  // The parent's inherited session keeps its name.
  auto policy = rovel::Rovel::New();
  policy->InsertAttrString(kPolicyUser, "velmar@parent");
  policy->InsertAttrBool(kPolicyAuthenticated, true);
  policy->InsertAttrString(kPolicyValidCommands, "74000");
  auto base = entry("inh2", "<127.0.0.1:9618>", {});
  auto e = NewSessionEntry("inh2", "<127.0.0.1:9618>", base->KeyInfo(), policy, {}, 0s, "", Clock::now());
  // Formatting and parsing again is how the entry gets its inherited mark, since NewSessionEntry
  // makes entries without it. Each side parses the claim for itself and gets its own entry with
  // the same key.
  auto claim = FormatInheritedSession(*e);
  auto sc = std::make_shared<SessionCache>();
  auto cc = std::make_shared<SessionCache>();
  sc->Store(parseInheritedSessions(claim).at(0));
  cc->Store(parseInheritedSessions(claim).at(0));
  auto rc = clientSide(cc);
  rc.SessionID = "inh2";
  rc.User.clear();
  auto o = overLoopback(serverSide(sc), rc);
  ASSERT_TRUE(o.server.has_value()) << o.server.error().message();
  EXPECT_EQ(o.server->User, "velmar@parent");
  EXPECT_TRUE(o.server->Resumed);
}

}  // namespace
}  // namespace tolvan::security
