// Test helpers of the status record and the records built beside it: a
// record's attribute names in written order, typed readings of one attribute,
// and a sync source with a fixed status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/record.h"
#include "server/status_types.h"

namespace server::testing {

inline std::vector<std::string> writtenNames(const rovel::Rovel& r) {
  std::vector<std::string> out;
  if (!r.tree()) return out;
  for (const auto& a : r.tree()->Attributes) out.push_back(a->Name);
  return out;
}

inline std::optional<bool> boolOf(const rovel::Rovel& r, std::string_view name) {
  auto v = r.EvaluateAttr(name);
  if (!v.IsBool()) return std::nullopt;
  return *v.BoolValue();
}

inline std::optional<std::string> stringOf(const rovel::Rovel& r, std::string_view name) {
  auto v = r.EvaluateAttr(name);
  if (!v.IsString()) return std::nullopt;
  return std::string(*v.StringValue());
}

class FixedSource : public StatusSource {
 public:
  explicit FixedSource(SyncStatus s) : s_(std::move(s)) {}
  SyncStatus Status() const override { return s_; }

 private:
  SyncStatus s_;
};

}  // namespace server::testing
