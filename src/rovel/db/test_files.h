// Whole-file reads and writes for the table layer's tests.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace rovel::db::testfiles {

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void writeAll(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace rovel::db::testfiles
