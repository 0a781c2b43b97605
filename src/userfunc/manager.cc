#include "userfunc/manager.h"

#include <utility>

namespace userfunc {

Manager::Manager(base::ContextPtr parent) : parent_(std::move(parent)) {}

base::Status Manager::Apply(const velmarkit::config::Config&) { return {}; }

}  // namespace userfunc
