#include "tolvan/addresses/addresses.h"

#include <gtest/gtest.h>

namespace tolvan::addresses {
namespace {

TEST(ParseAddress, Table) {
  struct Case {
    std::string text, hostPort, host, port, sock;
    bool noUDP;
  };
  const Case cases[] = {
      {"<10.0.0.5:9618?sock=collector&noUDP>", "10.0.0.5:9618", "10.0.0.5", "9618", "collector", true},
      {"<[::1]:9618>", "[::1]:9618", "[::1]", "9618", "", false},
      {"<myhost>", "myhost", "", "", "", false},
      {"  h:7?sock=x;alias=y>ignored", "h:7", "h", "7", "x", false},
  };
  for (const auto& c : cases) {
    auto r = ParseAddress(c.text);
    ASSERT_FALSE(r.err) << c.text;
    EXPECT_EQ(r.info.Raw, c.text);
    EXPECT_EQ(r.info.HostPort, c.hostPort) << c.text;
    EXPECT_EQ(r.info.Host, c.host) << c.text;
    EXPECT_EQ(r.info.Port, c.port) << c.text;
    EXPECT_EQ(r.info.SharedPortID, c.sock) << c.text;
    EXPECT_EQ(r.info.NoUDP, c.noUDP) << c.text;
  }
}

TEST(ParseAddress, KeysAndValues) {
  for (const char* t : {"<h:1?PRIVADDR=x>", "<h:1?privaddr=x>"}) {
    auto r = ParseAddress(t);
    EXPECT_EQ(r.info.PrivAddr, "x");
    EXPECT_EQ(r.info.Params.at("PrivAddr"), "x");
  }
  auto foo = ParseAddress("<h:1?Foo=1>");
  EXPECT_EQ(foo.info.Params.at("Foo"), "1");
  EXPECT_EQ(ParseAddress("<h:1?alias=a+b>").info.Alias, "a+b");
  auto addrs = ParseAddress("<h:1?addrs=a:1+b:2&alias=z&alias=w>");
  EXPECT_EQ(addrs.info.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(addrs.info.Alias, "w");
  EXPECT_TRUE(ParseAddress("<h:1?addrs=>").info.Addrs.empty());
}

TEST(ParseAddress, BadEscapes) {
  auto v = ParseAddress("<h:1?sock=s&alias=%zz>");
  ASSERT_TRUE(v.err);
  EXPECT_EQ(v.err->message().rfind("address: bad url-encoding in value \"%zz\": ", 0), 0u) << v.err->message();
  EXPECT_EQ(v.info.Host, "h");
  EXPECT_EQ(v.info.SharedPortID, "s");  // read before the failure
  auto k = ParseAddress("<h:1?a%4=1>");
  ASSERT_TRUE(k.err);
  EXPECT_EQ(k.err->message().rfind("address: bad url-encoding in key \"a%4\": ", 0), 0u) << k.err->message();
}

TEST(ParseAddress, QRBContacts) {
  auto r = ParseAddress("<h:0?QRBID=%3c10.0.0.1:9618%3e#42%20b:2#7%20nohash%20#9>");
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(r.info.IsQRB());
  ASSERT_EQ(r.info.QRBContacts.size(), 2u);
  EXPECT_EQ(r.info.QRBContacts[0].BrokerAddr, "10.0.0.1:9618");
  EXPECT_EQ(r.info.QRBContacts[0].QRBID, "42");
  EXPECT_EQ(r.info.QRBContacts[0].Raw, "<10.0.0.1:9618>#42");
  EXPECT_EQ(r.info.QRBContacts[1].BrokerAddr, "b:2");
  EXPECT_FALSE(ParseAddress("<h:1>").info.IsQRB());
}

TEST(SplitQRBContact, Table) {
  struct Case {
    std::string text, broker, id;
    bool ok;
  };
  const Case cases[] = {
      {"<10.0.0.1:9618>#42", "10.0.0.1:9618", "42", true},
      {" a:1 # 7 ", "a:1", "7", true},
      {"<a:1>#17#42", "<a:1>#17", "42", true},
      {"10.0.0.1:9618", "", "", false},
      {"#42", "", "", false},
      {"a:1#", "", "", false},
  };
  for (const auto& c : cases) {
    auto [b, id, ok] = SplitQRBContact(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(b, c.broker) << c.text;
    EXPECT_EQ(id, c.id) << c.text;
  }
  EXPECT_TRUE(BrokerIsQRB("<a:1>#17"));
  EXPECT_FALSE(BrokerIsQRB("a:1"));
}

TEST(ParseVelmarAddress, Table) {
  struct Case {
    std::string text, hostPort, id;
    bool ok;
  };
  const Case cases[] = {
      {"<h:1?alias=x&sock=abc>", "h:1", "abc", true},
      {"<h:1?SOCK=abc>", "h:1", "", false},
      {"<h:1>", "h:1", "", false},
      {"<h:1?sock=>", "h:1", "", false},
      {"<h:1?sock=ab?c>", "h:1", "ab", true},
  };
  for (const auto& c : cases) {
    auto [hp, id, ok] = ParseVelmarAddress(c.text);
    EXPECT_EQ(hp, c.hostPort) << c.text;
    EXPECT_EQ(id, c.id) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
}

TEST(EncodeParamValue, Table) {
  EXPECT_EQ(EncodeParamValue("host-1.example_2:80"), "host-1.example_2:80");
  EXPECT_EQ(EncodeParamValue("a b"), "a%20b");
  EXPECT_EQ(EncodeParamValue("a/b"), "a%2fb");
  EXPECT_EQ(EncodeParamValue("<x>&\xff"), "%3cx%3e%26%ff");
}

TEST(WithParam, Table) {
  struct Case {
    std::string address, key, value, want;
  };
  const Case cases[] = {
      {"<h:1?sock=a;alias=b>", "Sock", "c", "<h:1?alias=b&Sock=c>"},
      {"h:1", "k", "v", "h:1?k=v"},
      {"<h:1>tail", "k", "v", "<h:1?k=v>tail"},
      {"<h:1?k=1&j=2>", "k", "a b", "<h:1?j=2&k=a%20b>"},
      {"<h:1", "k", "v", "<h:1?k=v"},
      {"<h:1?%6b=1>", "k", "2", "<h:1?k=2>"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithParam(c.address, c.key, c.value), c.want) << c.address;
}

TEST(WithParam, KeysWithSeparatorsRoundTrip) {
  for (std::string key : {"a&b", "x=y", "p;q", "w?z", "g>h", "sp ace"}) {
    std::string addr = WithParam("<h:1?sock=s>tail", key, "v&=");
    auto r = ParseAddress(addr);
    ASSERT_FALSE(r.err) << addr;
    EXPECT_EQ(r.info.Params.at(key), "v&=") << addr;
    EXPECT_EQ(r.info.SharedPortID, "s") << addr;
    EXPECT_EQ(r.info.Host, "h") << addr;
    // Setting the same key again replaces it rather than adding a second pair.
    EXPECT_EQ(WithParam(addr, key, "w"), WithParam("<h:1?sock=s>tail", key, "w"));
  }
}

TEST(IsValidSharedPortID, Table) {
  EXPECT_TRUE(IsValidSharedPortID("collector_1.a-b"));
  for (std::string bad : {"", "a b", "a/b", "caf\xc3\xa9"}) EXPECT_FALSE(IsValidSharedPortID(bad)) << bad;
}

}  // namespace
}  // namespace tolvan::addresses
