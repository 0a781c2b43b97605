// Typed member readers and writers for the table layer's JSON settings files.
// A member of the wrong type refuses the whole file; null stands for empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace rovel::db::jsonfields {

using ojson = nlohmann::ordered_json;
using NameList = std::vector<std::string>;

inline void putList(ojson& j, const char* key, const NameList& v) {
  // An empty list leaves no member at all; getList reads the missing member back as success with
  // nothing added, so the round trip holds.
  if (!v.empty()) j[key] = v;
}
inline void putLists(ojson& j, const char* key, const std::vector<NameList>& v) {
  if (!v.empty()) j[key] = v;
}

// Appends to out without clearing it, so pass an empty list. On a refusal, out keeps what came
// before the bad element: ["a", 1] returns false with "a" already added.
inline bool getList(const nlohmann::json& j, const char* key, NameList& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& e : *it) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}
inline bool getLists(const nlohmann::json& j, const char* key, std::vector<NameList>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& e : *it) {
    NameList l;
    // A null inner list still yields an empty entry, so later lists keep their index: [["a"],
    // null, ["b"]] becomes {{"a"}, {}, {"b"}}.
    if (!e.is_null()) {
      if (!e.is_array()) return false;
      for (const auto& n : e) {
        if (!n.is_string()) return false;
        l.push_back(n.get<std::string>());
      }
    }
    out.push_back(std::move(l));
  }
  return true;
}
// A missing or null member succeeds and leaves out as the caller set it, which lets a default
// stand; the scalar readers below do the same.
inline bool getBool(const nlohmann::json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
inline bool getInt(const nlohmann::json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // The parser stores non-negative integers as unsigned, so the range is checked before the cast:
  // 9223372036854775808 is refused rather than wrapped to a negative. Negative integers take the
  // branch below, and a real such as 3.0 is refused there.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}
inline bool getNumber(const nlohmann::json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // Integers pass as well as reals, so 3 reads as 3.0.
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}
inline bool getString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace rovel::db::jsonfields
