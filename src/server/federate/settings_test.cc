#include "server/federate/settings.h"

#include <gtest/gtest.h>

namespace federate {
namespace {

TEST(SettingsTest, Placeholder) { SUCCEED(); }

}  // namespace
}  // namespace federate
