/*
 * Tries each apply at once and parks only table-held conflicts in a list that flush later empties,
 * using the configuration flush is given.
 */
#include "server/reconfig_retry.h"

#include "server/table_owners.h"

namespace server {

base::Status reconfigRetry::run(const std::string& name, const velmarkit::config::Config& cfg,
                                const ReconfigApply& apply) {
  base::Status st = apply(cfg);
  // Is also matches an ErrTableHeld wrapped in another error.
  if (!st && base::Is(st.error(), ErrTableHeld)) {
    std::lock_guard lock(mu_);
    pending_.push_back({name, apply});
    return {};
  }
  return st;
}

std::map<std::string, base::Error> reconfigRetry::flush(const velmarkit::config::Config& cfg) {
  std::vector<deferredApply> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping leaves pending_ empty, so a run during the loop below can queue without deadlocking
    // and waits for the next flush.
    taken.swap(pending_);
  }
  std::map<std::string, base::Error> failures;
  for (const auto& entry : taken) {
    // If one name was queued twice and both fail, the later error remains.
    if (auto st = entry.apply(cfg); !st) failures.insert_or_assign(entry.name, st.error());
  }
  return failures;
}

std::size_t reconfigRetry::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::string notReappliedMessage(std::string_view name) {
  return "reconfigure: " + std::string(name) + " not reapplied";
}

}  // namespace server
