// The self-containment test of projected records from hostile bytes: with
// and without a plan, over interned and inline names, it stays inside the
// record and its answer does not depend on the plan's cached state.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/columnar/col_project.h"
#include "rovel/collections/wire/intern.h"

using namespace rovel::collections;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static rovel::wire::InternTable* table = [] {
    auto* t = new rovel::wire::InternTable();
    for (const char* n : {"A", "B", "C", "eval", "textmatchall", "strcat", "MyType"}) t->Intern(n);
    return t;
  }();
  const std::string_view rec(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> names = {"A", "b", "Missing"};
  auto plan = newProjPlan(*table, names);
  selfClosedScratch s;
  const bool withPlan = adClosed(*table, rec, plan ? &*plan : nullptr, s);
  const bool without = adClosed(*table, rec, nullptr, s);
  // Every entry wanted is at least as strict as some entries wanted.
  if (without && !withPlan && plan) __builtin_trap();
  if (adClosed(*table, rec, plan ? &*plan : nullptr, s) != withPlan) __builtin_trap();
  return 0;
}
