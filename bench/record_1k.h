// The 1 KiB job record the durable-write benchmarks store, its text, and the
// keys they write it under.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rovel/parser/parser.h"

namespace bench {

constexpr std::size_t kRecordBytes = 1024;

inline std::string KeyOf(int thread, std::int64_t i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "job%02d.%09lld.submit01.example.org", thread,
                static_cast<long long>(i));
  return buf;
}

inline const std::string& Value() {
  static const std::string v = [] {
    std::string s = "[ Owner = \"alice\"; Cmd = \"/bin/sleep\"; Args = \"";
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    while (s.size() < kRecordBytes - 4) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      s += static_cast<char>('a' + x % 26);
    }
    return s + "\" ]";
  }();
  return v;
}

// The same value as a record; it encodes to about 1 KiB.
inline const rovel::ast::RovelPtr& Record() {
  static const rovel::ast::RovelPtr r = [] {
    auto p = rovel::parser::ParseRovel(Value());
    if (!p) std::abort();
    return *p;
  }();
  return r;
}

}  // namespace bench
