// A temporary directory for tests, removed with everything in it.
#pragma once

#include "base/hex.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace rovel::collections::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "collections_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Lower-case hexadecimal of bytes, for golden-byte comparisons that print well.
inline std::string Hex(std::string_view b) { return base::HexLower(b); }

}  // namespace rovel::collections::testing
