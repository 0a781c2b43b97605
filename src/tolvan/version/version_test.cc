/*
 * Pins which texts Parse accepts, what it returns when it finds no version, and how AtLeast orders
 * versions.
 */
#include "tolvan/version/version.h"

#include <gtest/gtest.h>

namespace tolvan::version {
namespace {

TEST(Version, Parse) {
  struct Case {
    const char* text;
    VelmarVersion want;
    bool ok;
  };
  // In the last row "v1" has no dot and is passed over, so the next field supplies 9.10.2; "8.x.1"
  // fails on its second part.
  const Case cases[] = {
      {"$VelmarVersion: 25.4 2026-01-02 BuildID: 7 $", {25, 4, 0}, true},
      {"$VelmarVersion: 25.4.1 2026-01-02 $", {25, 4, 1}, true},
      {"8.x.1", {0, 0, 0}, false},
      {"8.9.abc", {8, 9, 0}, true},
      {"", {0, 0, 0}, false},
      {"v1 9.10.2", {9, 10, 2}, true},
  };
  for (const auto& c : cases) {
    auto [v, ok] = Parse(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(v, c.want) << c.text;
  }
}

TEST(Version, AtLeast) {
  EXPECT_TRUE((VelmarVersion{9, 9, 0}).AtLeast({9, 9, 0}));
  EXPECT_FALSE((VelmarVersion{9, 8, 2}).AtLeast({9, 9, 0}));
  EXPECT_TRUE((VelmarVersion{10, 0, 0}).AtLeast({9, 9, 9}));
  EXPECT_FALSE((VelmarVersion{9, 9, 0}).AtLeast({9, 9, 1}));
}

}  // namespace
}  // namespace tolvan::version
