#include "server/federate/hub.h"

#include <gtest/gtest.h>

namespace federate {
namespace {

TEST(HubNew, RequiresCatalogDiscoveryAndDial) {
  auto h = Hub::New(Config{});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "federate: Catalog, Discovery and Dial are required");
}

}  // namespace
}  // namespace federate
