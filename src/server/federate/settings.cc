#include "server/federate/settings.h"

#include "velmarkit/config/config.h"

namespace federate {

base::Result<resolvedFederation> resolveFederationSettings(const velmarkit::config::Config&) {
  return resolvedFederation{};
}
base::Status checkFederationExclusive(const federationSettings&, const velmarkit::config::Config&) { return {}; }
std::string federateTokenFile(const velmarkit::config::Config*) { return {}; }

}  // namespace federate
