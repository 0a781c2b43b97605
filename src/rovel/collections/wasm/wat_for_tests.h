// Test modules are written as text and built by wat2wasm (wabt, installed by
// scripts/install-deps) at test time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/temp_dir.h"

namespace rovel::wasm::testing {

using Bytes = std::vector<uint8_t>;

// Builds a module from its text; with check false also one that does not
// validate, for the validator to refuse.
inline Bytes Wat(const std::string& text, bool check = true) {
  base::TempDir dir;
  EXPECT_FALSE(dir.path().empty());
  std::string in = dir.Join("m.wat"), out = dir.Join("m.wasm");
  std::ofstream(in) << text;
  std::string cmd = std::string(VELMAR_WAT2WASM) + (check ? "" : " --no-check") + " " + in + " -o " + out + " 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << "wat2wasm failed (scripts/install-deps installs wabt) on:\n" << text;
  std::ifstream f(out, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

}  // namespace rovel::wasm::testing
