// The Tolvan client as the trace hook's connector: ConnectAndAuthenticate of
// the trace hook then dials, authenticates and traces through
// tolvan::client, and the connection it returns carries the client's stream.
// Kept apart from the hook itself so that the hook does not pull in the
// client's build.
#pragma once

#include "velmarkit/tracehook/tracehook.h"

namespace velmarkit::tracehook {

// The connector over tolvan::client::ConnectAndAuthenticateWithConfig.
[[nodiscard]] Connector TolvanConnector();
// Installs TolvanConnector unless a connector is installed already (a test's
// or the program's own). Safe from any thread, cheap after the first call.
void UseTolvanClientByDefault();

}  // namespace velmarkit::tracehook
