/*
 * Rewrites queries for a reader without keys and decides when computed fields must be kept from
 * it. keylessReadsAsFull combines the other two: the query must come back from the rewrite as the
 * same object, and no computed field may hide anything.
 */
#include "rovel/collections/query/keyless_query.h"

#include <algorithm>

#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

std::shared_ptr<const vm::Query> keylessQuery(const Collection& c,
                                              std::shared_ptr<const vm::Query> q) {
  if (!q || !c.SealsValues()) return q;
  return vm::Hiding(q, [&c](std::string_view name) { return c.shouldEncrypt(name); });
}

bool keylessReadsAsFull(const Collection& c, const std::shared_ptr<const vm::Query>& q) {
  if (!c.SealsValues()) return true;
  if (!q->ReadPlan().PartialSafe) return false;
  return keylessQuery(c, q) == q && !keylessComputedHides(c, q, {});
}

bool keylessComputedHides(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                          const NameList& names) {
  if (!c.SealsValues() || !c.hasIntern()) return false;
  // A clean mark counts for one seal generation only; once sealGen differs from it, computed
  // fields can be withheld again.
  if (c.sealCleanGen() == static_cast<std::int64_t>(c.sealGen())) return false;
  if (c.computedIDs.empty()) return false;
  const auto computed = c.computedIDs.load();
  if (!computed || computed->empty()) return false;
  std::vector<std::string> read;
  if (q) {
    auto plan = q->ReadPlan();
    if (!plan.PartialSafe) return true;
    read = std::move(plan.Seeds);
  }
  auto touches = [&](const std::string& name) {
    // A name the table doesn't know has no id, so it can't touch a computed field.
    auto [id, ok] = c.internTable().LookupID(name);
    return ok && std::find(computed->begin(), computed->end(), id) != computed->end();
  };
  return std::any_of(names.begin(), names.end(), touches) ||
         std::any_of(read.begin(), read.end(), touches);
}

}  // namespace rovel::collections
