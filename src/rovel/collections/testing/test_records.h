// Helpers for store tests: records parsed from text, their compact text for
// comparisons, and every byte a store left in its directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "rovel/ast/ast.h"
#include "rovel/parser/parser.h"

namespace rovel::collections::testing {

inline ast::RovelPtr ParseRecord(std::string_view text) {
  auto r = parser::ParseRovel(text);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : nullptr;
}

inline std::string RecordText(const std::optional<ast::RovelPtr>& r) {
  return r && *r ? (*r)->String() : "<absent>";
}

// The contents of every regular file below dir, one after another.
inline std::string AllFileBytes(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

}  // namespace rovel::collections::testing
