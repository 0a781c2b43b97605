// Directory stores opened for tests: the test fails, and gets null, when the
// open does not succeed.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "rovel/collections/persist/store_open.h"

namespace rovel::collections::testing {

inline std::unique_ptr<Collection> MustOpen(const Options& o, base::Fs& fs) {
  auto c = Open(o, fs);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

}  // namespace rovel::collections::testing
