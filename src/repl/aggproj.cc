/*
 * Refuses a select list at its first item that holds an expression over aggregates, naming the
 * feature and the item.
 */
#include "repl/aggproj.h"

#include <fmt/format.h>

namespace repl {

base::Status rejectAggExprs(const std::vector<SelectItem>& items, std::string_view feature) {
  for (const auto& it : items)
    if (!it.Aggs.empty())
      return std::unexpected(base::Error::New(fmt::format(
          "{} does not support expressions over aggregates ({}); select the aggregate itself", feature, it.Col)));
  return {};
}

}  // namespace repl
