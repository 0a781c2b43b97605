// Memory stores for tests, with or without inline names and a data key that
// seals "Owner" besides the private attributes, and records from text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "rovel/collections/store/collection.h"
#include "rovel/parser/parser.h"

namespace rovel::collections::testing {

// The test data key, sealing "Owner".
inline void SealOwner(Options& o) {
  o.DataKey = crypt::ShareSecret(std::string(32, 'k'));
  o.EncryptedAttrs = {"Owner"};
}

// Keys "p.<n>" have the parent "p"; keys without a dot are structural.
inline void DotParents(Options& o) {
  o.ParentKeyFor = [](std::string_view key) -> std::optional<std::string> {
    auto dot = key.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return std::string(key.substr(0, dot));
  };
  o.IsStructural = [](std::string_view key) { return key.find('.') == std::string_view::npos; };
}

inline std::unique_ptr<Collection> MemStore(bool inlineNames, bool dataKey,
                                            std::int64_t shards = 1) {
  Options o;
  o.Shards = shards;
  if (dataKey) SealOwner(o);
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  if (inlineNames) (*c)->setInlineForOpen(true);
  return std::move(*c);
}

// A bracketed record text parsed, or null with a test failure.
inline ast::RovelPtr ParseAd(std::string_view text) {
  auto r = parser::ParseRovel(text);
  EXPECT_TRUE(r) << text << ": " << r.error().message();
  return r ? *r : nullptr;
}

}  // namespace rovel::collections::testing
