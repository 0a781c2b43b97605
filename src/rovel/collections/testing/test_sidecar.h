// Writing sidecar containers in tests from (section id, body) pairs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rovel/collections/index/sidecar.h"

namespace rovel::collections::testing {

// The container of the given sections (ids 1 to 6 or unknown ones); empty
// when the builder refuses them.
inline std::string TestSidecar(const std::vector<std::pair<std::uint16_t, std::string>>& sections,
                               std::int64_t used, std::uint32_t dictRec, std::uint32_t colRec) {
  sidecarSections s;
  std::string_view* known[] = {&s.attr, &s.key, &s.col, &s.zone, &s.damage, &s.profile};
  for (const auto& [id, body] : sections) {
    if (id >= 1 && id <= 6) {
      *known[id - 1] = body;
    } else {
      s.unknown.push_back({id, body});
    }
  }
  s.used = used;
  s.dictRec = dictRec;
  s.colRec = colRec;
  auto b = buildSidecar(s);
  return b ? *b : std::string();
}

}  // namespace rovel::collections::testing
