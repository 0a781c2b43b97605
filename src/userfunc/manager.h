// User functions configured for this process. The shell applies the
// configuration at start-up so that functions named there are registered for
// client-side evaluation. Nothing in the configuration defines user functions
// yet, so Apply registers none and cannot fail; the interface is the one the
// full manager keeps.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace velmarkit::config {
class Config;
}

namespace userfunc {

class Manager {
 public:
  // parent bounds everything the manager starts.
  explicit Manager(base::ContextPtr parent);

  // Registers the functions and aggregates cfg defines; the first loading
  // error (each one is also logged).
  [[nodiscard]] base::Status Apply(const velmarkit::config::Config& cfg);

 private:
  base::ContextPtr parent_;
};

}  // namespace userfunc
