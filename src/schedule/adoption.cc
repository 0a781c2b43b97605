// Adoption of the "schedules" table: whether the scheduler runs a table, ADOPT
// SCHEDULES, and the re-examination of a table that was not adopted.
#include <string>
#include <utility>
#include <vector>

#include "rovel/db/catalog.h"
#include "rovel/record.h"
#include "schedule/scheduler.h"

namespace schedule {

std::vector<std::string> NotAdoptedClasses() { return {"foreign", "no_token", "trust_file", "mismatch"}; }

std::pair<std::string, std::string> Scheduler::AdoptionState() { return {}; }

std::string Scheduler::Adoptable() { return AdoptionState().second; }

bool Scheduler::HasMetaRecord() { return metaRecord().second; }

std::pair<std::shared_ptr<rovel::Rovel>, bool> Scheduler::metaRecord() { return {nullptr, false}; }

base::Result<std::string> Scheduler::Adopt(std::string_view) {
  return std::unexpected(base::Error::New("schedule: adoption is not built yet"));
}

base::Status Scheduler::recheckForeignLocked() { return {}; }

base::Result<std::string> Scheduler::dropHeldLocked(std::string_view name) {
  return std::unexpected(base::Errorf("no such schedule: {}", name));
}

}  // namespace schedule
