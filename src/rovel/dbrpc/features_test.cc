/*
 * Checks the feature list, its attribute form and the parsing of a peer's attributes. The
 * attribute names and the version are spelled out as literals, so changing those constants makes
 * these tests fail.
 */
#include "rovel/dbrpc/features.h"

#include <gtest/gtest.h>

namespace rovel::dbrpc {
namespace {

TEST(Features, FullList) {
  // Adding a feature changes this count, and also the prefix or suffix below if its name sorts
  // near either end.
  ASSERT_EQ(ServerFeatures().size(), 35u);
  auto attrs = sessionAttrsFor(ServerFeatures());
  EXPECT_EQ(attrs["DBProtocolVersion"], "17");
  const std::string& f = attrs["DBProtocolFeatures"];
  EXPECT_TRUE(f.starts_with("aggexpr,archiveagg,archiveappendwire,bucketagg,")) << f;
  EXPECT_TRUE(f.ends_with(",watchwire,wirenames,wirewrites")) << f;
  EXPECT_EQ(f.find(' '), std::string::npos);
  EXPECT_EQ(ServerFeatures().front(), "projrefs");  // the caller's list keeps its order
  // The baseline ends between "txnread" and "join", so reordering the list around that point fails
  // here.
  EXPECT_EQ(baselineFeatures().size(), 10u);
  EXPECT_TRUE(baselineFeatures().contains("txnread"));
  EXPECT_FALSE(baselineFeatures().contains("join"));
}

TEST(Features, ParsePeerAttrs) {
  // The spaces and the empty piece between the two commas must vanish, leaving three names.
  auto p = PeerInfo::FromAttrs({{"DBProtocolVersion", " 17 "}, {"DBProtocolFeatures", "topk, join,,watchwire"}});
  EXPECT_EQ(p.protocol, 17);
  ASSERT_TRUE(p.features);
  EXPECT_EQ(*p.features, (std::set<Feature, std::less<>>{"topk", "join", "watchwire"}));
  EXPECT_EQ(p.Supports("join"), Support::Yes);
  EXPECT_EQ(p.Supports("rawwire"), Support::No);
  // "rawwire" is in the baseline, yet the announced list lacks it and decides.
  EXPECT_FALSE(p.SupportsNewer("rawwire"));
}

TEST(Features, VersionAlone) {
  auto p = PeerInfo::FromAttrs({{"DBProtocolVersion", "17"}});
  EXPECT_EQ(p.protocol, 17);
  EXPECT_TRUE(p.attrsGiven);
  EXPECT_FALSE(p.features);
  EXPECT_EQ(p.Supports("topk"), Support::Unknown);
  EXPECT_TRUE(p.SupportsNewer("topk"));
  EXPECT_FALSE(p.SupportsNewer("join"));
  // An empty list is still an announcement, so "topk" is refused here although it was assumed for
  // the silent peer above.
  auto empty = PeerInfo::FromAttrs({{"DBProtocolFeatures", ""}});
  ASSERT_TRUE(empty.features);
  EXPECT_TRUE(empty.features->empty());
  EXPECT_FALSE(empty.SupportsNewer("topk"));
  auto none = PeerInfo::FromAttrs({});
  EXPECT_FALSE(none.attrsGiven);
  EXPECT_EQ(none.Supports("topk"), Support::Unknown);
}

TEST(Features, ParseProtocol) {
  EXPECT_EQ(parseProtocol("-3"), 0);
  EXPECT_EQ(parseProtocol("seventeen"), 0);
  EXPECT_EQ(parseProtocol(""), 0);
  EXPECT_EQ(parseProtocol("\t18\n"), 18);
  EXPECT_EQ(String(Support::Yes), "yes");
  // 7 fits the enum's underlying type but names no enumerator, so it takes the default branch.
  EXPECT_EQ(String(static_cast<Support>(7)), "unknown");
  EXPECT_EQ(ClientSessionAttrNames(), (std::vector<std::string>{"DBProtocolVersion", "DBProtocolFeatures"}));
}

}  // namespace
}  // namespace rovel::dbrpc
