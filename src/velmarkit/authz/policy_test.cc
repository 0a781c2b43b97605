/*
 * Checks policies built from small in-memory settings against a fake resolver, so the outcome does
 * not depend on real DNS. The fixture installs the resolver before a test builds its policy,
 * because building already resolves host names, and takes it out again afterwards. Tables of
 * level, address, user and expected answer go through Check; other assertions look at which
 * setting an entry came from and which behavior it got. The last two suites test free functions
 * and need no resolver.
 */
#include "velmarkit/authz/policy.h"

#include <map>

#include <gtest/gtest.h>

#include "velmarkit/authz/fake_resolver.h"

namespace velmarkit::authz {
namespace {

using config::MapGetter;

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_ = std::make_shared<FakeResolver>();
    // submit01 resolves forward to .10 and .10 back to submit01: a confirmed name.
    resolver_->forward["submit01.example.org"] = {"192.0.2.10"};
    // This answer ends in a dot while the forward record has none. ListEntriesAndPoolNames expects
    // the name to be confirmed all the same, so the dot must make no difference.
    resolver_->reverse["192.0.2.10"] = {"submit01.example.org."};
    // .66 claims in its reverse zone to be an allowed host; the name does not
    // resolve forward to .66.
    resolver_->reverse["192.0.2.66"] = {"exec07.example.org", "banned.example.org"};
    resolver_->forward["exec07.example.org"] = {"192.0.2.7"};
    resolver_->forward["banned.example.org"] = {"192.0.2.8"};
    // .7 is exec07 both ways.
    resolver_->reverse["192.0.2.7"] = {"exec07.example.org"};
    SetResolver(resolver_);
  }
  void TearDown() override { SetResolver(nullptr); }

  static std::shared_ptr<Policy> Build(const MapGetter& g, std::string_view subsys = "") {
    auto p = NewPolicy(g, subsys);
    EXPECT_TRUE(p.has_value());
    return *p;
  }

  std::shared_ptr<FakeResolver> resolver_;
};

struct Case {
  const char* perm;
  const char* addr;
  const char* user;
  bool want;
};

void Check(const Policy& p, std::initializer_list<Case> cases) {
  for (const Case& c : cases)
    EXPECT_EQ(p.Authorize(c.perm, c.addr, c.user), c.want) << c.perm << " " << c.addr << " " << c.user;
}

TEST_F(PolicyTest, EmptyConfiguration) {
  auto p = Build(MapGetter{});
  // READ has empty tables and finds no implying level that grants; ADMINISTRATOR is refused
  // outright; the unknown level has no entry, and ALLOW needs none.
  Check(*p, {{"ALLOW", "10.0.0.1:9618", "", true},
             {"READ", "10.0.0.1:9618", "alice@example.org", false},
             {"ADMINISTRATOR", "10.0.0.1", "alice@example.org", false},
             {"NO_SUCH_LEVEL", "10.0.0.1", "alice@example.org", false}});
}

TEST_F(PolicyTest, ImplicationsAndDenyFirst) {
  auto p = Build(MapGetter{
      {"ALLOW_WRITE", "alice@example.org/10.0.0.0/8, bob@example.org"},
      {"ALLOW_ADMINISTRATOR", "root@example.org/10.1.*"},
      {"DENY_WRITE", "bob@example.org/10.9.9.9"},
      {"DENY_READ", "carol@example.org"},
  });
  Check(*p, {
                {"WRITE", "10.2.3.4:1", "alice@example.org", true},
                {"READ", "10.2.3.4:1", "alice@example.org", true},  // WRITE implies READ
                {"WRITE", "11.2.3.4:1", "alice@example.org", false},
                {"WRITE", "11.2.3.4:1", "bob@example.org", true},
                {"WRITE", "10.9.9.9:1", "bob@example.org", false},  // deny first
                {"READ", "10.9.9.9:1", "bob@example.org", false},   // no implied level after a deny
                {"READ", "10.1.2.3:1", "root@example.org", true},   // ADMINISTRATOR -> WRITE -> READ
                {"ADMINISTRATOR", "10.2.2.3:1", "root@example.org", false},
                {"READ", "10.1.2.3:1", "carol@example.org", false},
                {"READ", "10.1.2.3:1", "", false},  // an empty user is "*"
            });
  EXPECT_EQ(p->entry("WRITE")->allowKnob, "ALLOW_WRITE");
  // A deny setting alone leaves READ on its tables, so WRITE can still imply it. NEGOTIATOR has no
  // allow setting and no level that implies it.
  EXPECT_EQ(p->entry("READ")->behavior, 0);
  EXPECT_EQ(p->entry("NEGOTIATOR")->behavior, 2);
}

TEST_F(PolicyTest, DenyEveryoneAndHoles) {
  auto p = Build(MapGetter{{"ALLOW_WRITE", "*"}, {"DENY_READ", "*"}});
  EXPECT_TRUE(p->Authorize("WRITE", "10.0.0.1:5", "alice@example.org"));
  // WRITE is open to everyone and implies READ, yet the deny of everyone on READ returns before
  // implying levels are asked.
  EXPECT_FALSE(p->Authorize("READ", "10.0.0.1:5", "alice@example.org"));
  p->holes().Open("READ", "alice@example.org/10.0.0.1");
  EXPECT_TRUE(p->Authorize("READ", "10.0.0.1:5", "alice@example.org"));
  EXPECT_FALSE(p->Authorize("READ", "10.0.0.2:5", "alice@example.org"));
  p->holes().Open("READ", "10.0.0.3");
  EXPECT_TRUE(p->Authorize("READ", "10.0.0.3:5", ""));
}

TEST_F(PolicyTest, EveryoneExceptDenied) {
  // ALLOW_WRITE is unset here, so WRITE for alice is answered through DAEMON, which implies it and
  // refuses only mallory.
  auto p = Build(MapGetter{{"ALLOW_DAEMON", "*/*"}, {"DENY_DAEMON", "mallory@example.org"}});
  EXPECT_EQ(p->entry("DAEMON")->behavior, 3);
  Check(*p, {{"DAEMON", "10.0.0.1:1", "alice@example.org", true},
             {"DAEMON", "10.0.0.1:1", "mallory@example.org", false},
             {"WRITE", "10.0.0.1:1", "alice@example.org", true}});
  auto open = Build(MapGetter{{"ALLOW_DAEMON", "*/*"}});
  EXPECT_EQ(open->entry("DAEMON")->behavior, 1);
}

TEST_F(PolicyTest, FallbackKeys) {
  EXPECT_EQ(FallbackChain("ADVERTISE_MASTER"), (std::vector<std::string>{"ADVERTISE_MASTER", "DAEMON", "DEFAULT"}));
  EXPECT_EQ(FallbackChain("UNKNOWN"), (std::vector<std::string>{"UNKNOWN", "DEFAULT"}));
  EXPECT_EQ(FallbackChain("DEFAULT"), (std::vector<std::string>{"DEFAULT"}));
  struct Fb {
    MapGetter getter;
    const char* knob;
  };
  // Every case looks up ADVERTISE_MASTER for subsystem velmardb. The fourth combines two rules:
  // the empty ALLOW_ADVERTISE_MASTER is passed over, ALLOW_DAEMON is unset, and the chain ends at
  // DEFAULT, where the subsystem key is tried first.
  const Fb cases[] = {
      {MapGetter{{"ALLOW_DEFAULT", "a@x"}}, "ALLOW_DEFAULT"},
      {MapGetter{{"ALLOW_DEFAULT", "a@x"}, {"ALLOW_DAEMON", "a@x"}}, "ALLOW_DAEMON"},
      {MapGetter{{"ALLOW_DAEMON", "a@x"}, {"ALLOW_DAEMON_VELMARDB", "a@x"}}, "ALLOW_DAEMON_VELMARDB"},
      {MapGetter{{"ALLOW_ADVERTISE_MASTER", ""}, {"ALLOW_DEFAULT_VELMARDB", "a@x"}}, "ALLOW_DEFAULT_VELMARDB"},
      {MapGetter{{"ALLOW_ADVERTISE_MASTER", "a@x"}, {"ALLOW_ADVERTISE_MASTER_VELMARDB", "a@x"}},
       "ALLOW_ADVERTISE_MASTER_VELMARDB"},
  };
  for (const Fb& c : cases) EXPECT_EQ(Build(c.getter, "velmardb")->entry("ADVERTISE_MASTER")->allowKnob, c.knob);
}

TEST_F(PolicyTest, ListEntriesAndPoolNames) {
  auto p = Build(MapGetter{{"ALLOW_WRITE", "velmar@pool.example.org, +netgroup, alice/*.example.org, 10.5.0.0/16"}});
  Check(*p, {{"WRITE", "192.0.2.99:1", "velmar@pool.example.org", true},
             {"WRITE", "192.0.2.99:1", "velmar_pool@pool.example.org", true},
             {"WRITE", "192.0.2.99:1", "VELMAR@POOL.EXAMPLE.ORG", true},
             {"WRITE", "10.5.1.1:1", "anyone@example.org", true},
             {"WRITE", "10.6.1.1:1", "anyone@example.org", false},
             {"WRITE", "192.0.2.10:1", "alice", true},  // confirmed reverse name under *.example.org
             {"WRITE", "192.0.2.10:1", "bob", false}});
  auto noEquiv = Build(MapGetter{{"ALLOW_WRITE", "velmar@pool.example.org"}, {"USE_POOL_USERNAME_EQUIVALENT", "no"}});
  // With no address the host pattern * still matches, so the user alone decides.
  EXPECT_TRUE(noEquiv->Verify("WRITE", std::nullopt, "velmar@pool.example.org"));
  EXPECT_FALSE(noEquiv->Verify("WRITE", std::nullopt, "velmar_pool@pool.example.org"));
  const auto& users = p->entry("WRITE")->allowUsers;
  EXPECT_TRUE(std::none_of(users.begin(), users.end(), [](const auto& hu) { return hu.host == "netgroup"; }));
}

TEST_F(PolicyTest, HostNamesMatchByAddressAndConfirmedReverseName) {
  auto p = Build(MapGetter{{"ALLOW_WRITE", "submit01.example.org, exec07.example.org"},
                           {"DENY_WRITE", "banned.example.org"}});
  // By the address submit01 resolved to at build time.
  EXPECT_TRUE(p->Authorize("WRITE", "192.0.2.10:4000", "u"));
  // exec07 by its address and by its confirmed reverse name.
  EXPECT_TRUE(p->Authorize("WRITE", "192.0.2.7:4000", "u"));
  // .66 names itself exec07 in its reverse zone: unconfirmed, so no allow;
  // and its unconfirmed name banned.example.org still denies.
  EXPECT_FALSE(p->Authorize("WRITE", "192.0.2.66:4000", "u"));
  // Splits into user *.example.org and host submit*, which is why the user below is spelled like a
  // host. The peer's reverse name fits submit*, but an unconfirmed name cannot allow.
  auto permissive = Build(MapGetter{{"ALLOW_WRITE", "*.example.org/submit*"}});
  resolver_->reverse["192.0.2.67"] = {"submit99.example.org"};  // no forward record at all
  EXPECT_FALSE(permissive->Authorize("WRITE", "192.0.2.67:1", "submit99.example.org"));
  // A second decision for the same peer is served by the cache.
  int before = resolver_->reverseCalls;
  // p has already looked up both peers above, so within the cache lifetime the resolver's count
  // must not move. The lookup made for permissive does not help here, since each policy owns its
  // cache.
  EXPECT_TRUE(p->Authorize("WRITE", "192.0.2.7:4001", "u"));
  (void)p->Authorize("WRITE", "192.0.2.66:4000", "u");
  EXPECT_EQ(resolver_->reverseCalls, before);
}

TEST_F(PolicyTest, AddressForms) {
  auto p = Build(MapGetter{{"ALLOW_READ", "2001:db8::/32, 10.0.0.0/8"}});
  // The bare IPv6 form has several colons and is not cut at the first. The last address is a name,
  // so it counts as absent and neither network matches, although submit01 has a forward record.
  Check(*p, {{"READ", "[2001:db8::5]:9618", "u", true},
             {"READ", "2001:db8::5", "u", true},
             {"READ", "10.1.1.1", "u", true},
             {"READ", "submit01.example.org:9618", "u", false}});
}

TEST(SameUser, Table) {
  EXPECT_TRUE(SameUser("alice@EXAMPLE.org", "alice@example.ORG"));
  EXPECT_FALSE(SameUser("Alice@example.org", "alice@example.org"));
  EXPECT_FALSE(SameUser("alice", "alice@example.org"));
  EXPECT_TRUE(SameUser("alice", "alice"));
  EXPECT_TRUE(SameUser("alice@", "alice@"));
}

TEST(ConfigBool, Words) {
  // Get echoes the key as the value, so each call passes the word under test as its key; only
  // UNSET acts as a missing setting.
  class G : public ConfigGetter {
   public:
    std::optional<std::string> Get(std::string_view key) const override {
      if (key == "UNSET") return std::nullopt;
      return std::string(key);
    }
  } g;
  EXPECT_TRUE(configBool(g, " Yes ", false));
  EXPECT_TRUE(configBool(g, "t", false));
  EXPECT_FALSE(configBool(g, "N", true));
  EXPECT_TRUE(configBool(g, "maybe", true));
  EXPECT_FALSE(configBool(g, "UNSET", false));
}

}  // namespace
}  // namespace velmarkit::authz
