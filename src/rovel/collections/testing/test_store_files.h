// Helpers for tests of stored files: a small trained dictionary, writing a
// file whole, and flipping one bit of a file in place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/format/zstd_codec.h"

namespace rovel::collections::testing {

// A 2 KiB dictionary trained on job-like records; seeds give different ones.
inline std::string TrainTestDict(int seed) {
  std::vector<std::string> s;
  for (int i = 0; i < 300; ++i) {
    s.push_back("[ Owner = \"alice" + std::to_string((i + seed) % 7) + "\"; JobId = " +
                std::to_string(i * (seed + 3)) + "; Cmd = \"/bin/job" + std::to_string(seed) +
                "\"; Site = \"submit01.example.org\" ]");
  }
  return *TrainDictSize(s, 2048);
}

// Writes data as the whole of path, creating its directory.
inline void WriteTestFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Flips bit `bit` (0..7) of the byte at offset `at` of path.
inline void FlipTestBit(const std::string& path, std::uint64_t at, int bit) {
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  char b = 0;
  io.seekg(static_cast<std::streamoff>(at));
  io.read(&b, 1);
  b = static_cast<char>(b ^ (1 << bit));
  io.seekp(static_cast<std::streamoff>(at));
  io.write(&b, 1);
}

// The segment files (".dat") under dir, sorted.
inline std::vector<std::string> SegmentTestFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".dat") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace rovel::collections::testing
