// A hand-stepped store clock for tests: a fixture sets the store's millisecond
// clock to FakeMillis for the length of each test and puts the wall clock back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "rovel/collections/shard/time_index.h"

namespace rovel::collections::testing {

inline std::atomic<std::int64_t> gFakeMillis{0};
inline std::int64_t FakeMillis() { return gFakeMillis.load(); }

class StoreClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gFakeMillis = 1'700'000'000'000;
    SetStoreMillisClock(FakeMillis);
  }
  void TearDown() override { SetStoreMillisClock(nullptr); }
};

}  // namespace rovel::collections::testing
