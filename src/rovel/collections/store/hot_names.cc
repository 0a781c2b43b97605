// The hot attribute set of a table: what every record encoder lists first.
// Published whole through one atomic pointer; a change builds a new holder
// from the one it read, so of two overlapping changes the later wins.
#include <algorithm>
#include <set>
#include <string>

#include "rovel/ast/ast.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

namespace {

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

NameList ensureHotDefaults(NameList names) {
  std::set<std::string> have;
  for (const auto& n : names) have.insert(ast::LowerName(n));
  for (std::string_view d : kHotDefaults) {
    if (!have.contains(ast::LowerName(d))) names.emplace_back(d);
  }
  return names;
}

void Collection::installHotNames(const NameList& names) {
  NameList all;
  for (const auto& n : names) {
    std::string t = trimmed(n);
    if (!t.empty()) all.push_back(std::move(t));
  }
  all = ensureHotDefaults(std::move(all));
  if (inline_) {
    hotNames_.store(std::make_shared<const hotNamesHolder>(newHotNamesHolder(all)));
    return;
  }
  auto set = std::make_shared<wire::HotIDSet>();
  for (const auto& n : all) set->insert(intern_->Intern(n));
  hotSet_.store(std::move(set));
}

NameList Collection::HotAttrNames() const {
  if (inline_) {
    auto cur = hotNames_.load();
    return cur ? cur->display : NameList{};
  }
  NameList out;
  if (auto cur = hotSet_.load()) {
    for (std::uint32_t id : *cur) {
      auto [n, known] = intern_->Name(id);
      if (known) out.emplace_back(n);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

NameList Collection::AddHotAttrs(const NameList& names) {
  NameList all = HotAttrNames();
  all.insert(all.end(), names.begin(), names.end());
  installHotNames(all);
  return HotAttrNames();
}

}  // namespace rovel::collections
