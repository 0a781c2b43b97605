// A record as its sorted "name=value" texts, names lower-cased, so that the
// order of attributes (which reassembly from columns changes) does not count.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/text.h"

namespace rovel::collections::testing {

inline std::string CanonRecord(const ast::Rovel& ad) {
  std::vector<std::string> parts;
  for (const auto& a : ad.Attributes) {
    std::string n = a->Name;
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    parts.push_back(n + "=" + unparseExprString(a->Value.get()));
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += p + ";";
  return out;
}

}  // namespace rovel::collections::testing
