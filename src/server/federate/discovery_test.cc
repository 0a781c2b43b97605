#include "server/federate/discovery.h"

#include <gtest/gtest.h>

namespace federate {
namespace {

TEST(DiscoveryTest, Placeholder) { SUCCEED(); }

}  // namespace
}  // namespace federate
