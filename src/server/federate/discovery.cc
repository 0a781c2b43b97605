#include "server/federate/discovery.h"

namespace federate {

base::Result<std::vector<std::string>> systemResolve(const base::ContextPtr&, std::string_view) {
  return std::unexpected(base::Error::New("federate: host lookup not available"));
}

PoolCollector::PoolCollector(std::string address, std::shared_ptr<const velmarkit::config::Config> cfg)
    : address_(std::move(address)), cfg_(std::move(cfg)) {}

base::Result<std::vector<std::shared_ptr<rovel::Rovel>>> PoolCollector::Query(const base::ContextPtr&,
                                                                              std::string_view, std::string_view,
                                                                              const std::vector<std::string>&) {
  return std::vector<std::shared_ptr<rovel::Rovel>>{};
}

std::string Discovery::Constraint() const { return {}; }
DiscoverResult Discovery::Discover(const base::ContextPtr&) { return {}; }
Verdict Discovery::ValidateRestored(const base::ContextPtr&, std::string_view, std::string_view) { return {}; }
ResolveFunc Discovery::resolver() const { return Resolve ? Resolve : ResolveFunc(systemResolve); }

pairing pair(const base::ContextPtr&, const std::map<std::string, jobqdEntry, std::less<>>&,
             const std::vector<spokeEntry>&, const ResolveFunc&) {
  return {};
}
Verdict hostValid(const base::ContextPtr&, std::string_view, std::string_view, const ResolveFunc&) { return {}; }
std::string primaryHost(std::string_view) { return {}; }
std::string hostPart(std::string_view) { return {}; }

}  // namespace federate
