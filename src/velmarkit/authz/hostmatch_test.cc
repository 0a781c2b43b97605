#include "velmarkit/authz/hostmatch.h"

#include <gtest/gtest.h>

#include "velmarkit/authz/fake_resolver.h"

namespace velmarkit::authz {
namespace {

struct NetCase {
  const char* pattern;
  const char* peer;  // nullptr: absent
  bool want;
};

TEST(HostMatch, NetworkRules) {
  const NetCase cases[] = {
      {"*", "10.1.1.1", true},
      {"*/*", "2001:db8::1", true},
      {"*", nullptr, true},
      {"10.*", nullptr, false},
      {"10.*", "10.200.3.4", true},
      {"10.*", "::ffff:10.200.3.4", true},
      {"10.*", "11.0.0.1", false},
      {"10.*", "2001:db8::1", false},
      {"10.*.*", "10.1.1.1", false},
      {"10.1.2.3.*", "10.1.2.3", false},
      {"300.*", "10.1.1.1", false},
      {"10.1.*", "10.1.9.9", true},
      {"10.1.2.*", "10.1.3.1", false},
      {"10.0.0.0/8", "10.9.9.9", true},
      {"10.0.0.0/8", "11.9.9.9", false},
      {"10.0.0.0/33", "10.9.9.9", false},
      {"2001:db8::/129", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"192.168.0.0/255.255.0.0", "192.168.7.9", true},
      {"192.168.0.0/255.255.0.0", "192.169.7.9", false},
      {"192.168.0.0/255.255.0.0", "2001:db8::1", false},
      {"192.168.0.0/", "192.168.7.9", false},
      {"host.example.org/8", "10.1.1.1", false},
      {"2001:db8:*", "2001:db8:1::5", true},
      {"2001:db8:*", "2001:db9::1", false},
      {"2001:db8:*", "10.1.1.1", false},
      {"fe80:*", "fe80::1", true},
      {"10.1.1.1", "::ffff:10.1.1.1", true},
      {"::ffff:10.1.1.1", "10.1.1.1", true},
      {"2001:db8::1", "2001:db8::1", true},
      {"submit01.example.org", "10.1.1.1", false},
      {"{:LOCAL_IPS:}", "127.0.0.1", true},
      {"{:local_ips:}", "192.0.2.77", false},
  };
  for (const NetCase& c : cases) {
    std::optional<IP> ip = c.peer ? ParseIP(c.peer) : std::nullopt;
    if (c.peer) {
      ASSERT_TRUE(ip.has_value()) << c.peer;
    }
    EXPECT_EQ(matchNetwork(c.pattern, ip), c.want) << c.pattern << " vs " << (c.peer ? c.peer : "(absent)");
  }
}

TEST(HostMatch, Wildcard) {
  struct Case {
    const char* pattern;
    const char* text;
    bool anycase;
    bool want;
  };
  const Case cases[] = {
      {"*", "", false, true},
      {"*", "anything", false, true},
      {"node*", "node12", false, true},
      {"node*", "Node12", false, false},
      {"node*", "Node12", true, true},
      {"*.example.org", "submit01.EXAMPLE.org", true, true},
      {"*.example.org", "example.org", true, false},
      {"*grid*", "a-GRID-b", true, true},
      {"*x*", "abc", true, false},
      {"n*7", "node7", false, true},
      {"n*7", "node8", false, false},
      {"a*b*", "aXXbYY", false, true},
      {"ab*b", "ab", false, false},
      {"a*b*c", "a--b*c", false, true},
      {"a*b*c", "abc", false, false},
      {"alice", "ALICE", true, true},
      {"alice", "ALICE", false, false},
      {"stra\xc3\x9f" "e*", "STRA\xc3\x9f" "E1", true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matchWildcard(c.pattern, c.text, c.anycase), c.want) << c.pattern << " vs " << c.text;
  EXPECT_EQ(indexAnycase("abXYc", "xy", true), 2);
  EXPECT_EQ(indexAnycase("abXYc", "xy", false), -1);
}

TEST(HostMatch, WildcardParsers) {
  auto w = ipv4OctetWildcard("10.1.*");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->network, (std::array<std::uint8_t, 4>{10, 1, 0, 0}));
  EXPECT_EQ(w->mask, (std::array<std::uint8_t, 4>{255, 255, 0, 0}));
  for (const char* bad : {"*", "10.*.*", "10.1.2.3.*", "300.*", ".*", "1..*", "a.*"})
    EXPECT_FALSE(ipv4OctetWildcard(bad)) << bad;
  auto g = ipv6GroupWildcard("2001:db8:*");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->prefixBits, 32);
  EXPECT_EQ(IPString(g->network), "2001:db8::");
  EXPECT_FALSE(ipv6GroupWildcard("2001:*:db8"));
  EXPECT_FALSE(ipv6GroupWildcard("::ffff:*"));
  EXPECT_EQ(parseUint("0032"), 32u);
  EXPECT_FALSE(parseUint(""));
  EXPECT_FALSE(parseUint("+1"));
  EXPECT_FALSE(parseUint("99999999999999999999999"));
}

TEST(HostMatch, DefaultResolversUseThePackageResolver) {
  auto fake = std::make_shared<FakeResolver>();
  fake->forward["submit01.example.org"] = {"192.0.2.10"};
  fake->reverse["192.0.2.10"] = {"submit01.example.org.", "alias.example.org"};
  SetResolver(fake);
  EXPECT_EQ(defaultForwardResolve("submit01.example.org"), (std::vector<std::string>{"192.0.2.10"}));
  EXPECT_TRUE(defaultForwardResolve("nowhere.example.org").empty());
  EXPECT_EQ(defaultReverseResolve(ParseIP("192.0.2.10")),
            (std::vector<std::string>{"submit01.example.org", "alias.example.org"}));
  EXPECT_TRUE(defaultReverseResolve(std::nullopt).empty());
  EXPECT_TRUE(defaultReverseResolve(ParseIP("192.0.2.11")).empty());
  SetResolver(nullptr);
}

TEST(HostMatch, PTRCacheRemembersAnswersAndFailures) {
  auto now = std::chrono::steady_clock::time_point{};
  ptrCache cache(std::chrono::seconds(30), [&] { return now; });
  int calls = 0;
  ReverseFunc resolve = [&](const std::optional<IP>&) {
    ++calls;
    return std::vector<PeerName>{};
  };
  auto ip = ParseIP("192.0.2.1");
  (void)cache.lookup(ip, resolve);
  now += std::chrono::seconds(29);
  (void)cache.lookup(ip, resolve);
  EXPECT_EQ(calls, 1);
  now += std::chrono::seconds(1);
  (void)cache.lookup(ip, resolve);
  EXPECT_EQ(calls, 2);
  (void)cache.lookup(std::nullopt, resolve);  // absent: never cached
  (void)cache.lookup(std::nullopt, resolve);
  EXPECT_EQ(calls, 4);

  // Full and nothing expired: emptied before the new entry goes in.
  for (int i = 0; i < 1023; ++i) {
    IP other = *ParseIP("10.0.0.0");
    other.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    other.bytes[15] = static_cast<std::uint8_t>(i);
    (void)cache.lookup(other, resolve);
  }
  EXPECT_EQ(cache.size(), 1024u);
  (void)cache.lookup(ParseIP("198.51.100.1"), resolve);
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace velmarkit::authz
