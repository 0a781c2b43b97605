// Two streams over a connected socket pair, for tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/hex.h"
#include "tolvan/stream/stream.h"

namespace tolvan::stream::testing {

struct StreamPair {
  std::shared_ptr<NetConn> ca, cb;
  std::unique_ptr<Stream> a, b;
  base::ContextPtr ctx = base::Context::Background();

  StreamPair() {
    auto p = SocketPair();
    EXPECT_TRUE(p.has_value());
    ca = std::move(p->first);
    cb = std::move(p->second);
    a = std::make_unique<Stream>(ca);
    b = std::make_unique<Stream>(cb);
  }
  // Keys both ends with one key after freezing what passed so far.
  void key(std::string k = std::string(32, 'k')) {
    ASSERT_TRUE(a->SetSymmetricKey(k).has_value());
    ASSERT_TRUE(b->SetSymmetricKey(k).has_value());
  }
  // Reads n raw bytes that arrived at b's socket.
  std::string rawAtB(size_t n) {
    std::string out(n, '\0');
    EXPECT_TRUE(cb->ReadFull(out.data(), n).has_value());
    return out;
  }
};

inline std::string hexOf(std::string_view s) { return base::HexLower(s); }

}  // namespace tolvan::stream::testing
