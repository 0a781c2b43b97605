// The state pass, the sources table and the row counts of the hub's sources.
#include "server/federate/hub.h"

namespace federate {

void Hub::refreshState() {}

std::pair<std::int64_t, bool> Hub::staleness(const rovel::ast::RovelPtr&, Time) { return {0, false}; }

std::string Hub::unmeasuredReason(const rovel::ast::RovelPtr&, Time) { return "no heartbeat received yet"; }

std::pair<std::string, std::string> Hub::stateOf(const source&,
                                                 const std::map<std::string, tolvansync::Status, std::less<>>&,
                                                 std::int64_t, bool, const std::string&, std::int64_t) const {
  return {"stale", "no heartbeat received yet"};
}

void Hub::logSourceState(source& s, const std::string& state, const std::string& reason) {
  s.loggedState = state;
  s.loggedReason = reason;
}

bool Hub::observeRunners(source&) { return false; }

std::chrono::nanoseconds Hub::unseenFor(const source&, Time) const { return {}; }

bool Hub::attempted(const source&) const { return true; }

void Hub::writeSourceRow(source&, const std::map<std::string, tolvansync::Status, std::less<>>&, const std::string&,
                         const std::string&, std::int64_t, bool, Time) {}

void Hub::loadSources() {}

source Hub::mergeRestored(source a, source) { return a; }

void Hub::countRows() {}

}  // namespace federate
