// The scheduler inside the server program: newScheduler builds it over the
// database service, adoptSchedules claims its two tables in the table
// ownership registry, command 74008 turns the shell's CREATE SCHEDULE, DROP
// SCHEDULE and ADOPT SCHEDULES into scheduler calls, and scheduleMetrics
// hands the schedules' state to a metrics collector.
//
// Threads: the 74008 handler runs in the command server's threads and may
// run concurrently (the scheduler's lock orders the requests); the metrics
// function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/dbrpc/server/server.h"
#include "server/metrics/backup_schedule.h"

namespace rovel {
class Rovel;
}
namespace schedule {
class Scheduler;
class TrustStore;
}  // namespace schedule
namespace tolvan::server {
class Server;
}
namespace velmarkit::logging {
class Logger;
}

namespace server {

class Service;
class TableOwners;

inline constexpr std::int64_t kScheduleCommand = 74008;
// The table-ownership owner of the scheduler's tables.
inline constexpr std::string_view kScheduleOwner = "schedules";

// The scheduler over the service: its catalogue and owners, a loopback
// runner through its protocol server, runs only while runs says so.
[[nodiscard]] std::shared_ptr<schedule::Scheduler> newScheduler(Service& service,
                                                                std::shared_ptr<schedule::TrustStore> trust,
                                                                std::function<bool()> runs,
                                                                std::shared_ptr<velmarkit::logging::Logger> log);

// Claims the scheduler's tables (only schedule_meta while the schedules
// table is a foreign one, so that sessions may still drop or empty it); on
// failure disables the scheduler for the life of the process.
void adoptSchedules(schedule::Scheduler& sched, const TableOwners& owners);
[[nodiscard]] base::Status claimScheduleTable(const TableOwners& owners);
[[nodiscard]] base::Status claimScheduleMeta(const TableOwners& owners);

// The options of a loopback session: a writer without a session, user or
// address, never private, privileged or administrative.
[[nodiscard]] rovel::dbrpc::ServeOptions scheduleServeOptions(const Service& service);

// Answers one 74008 request record.
class scheduleController {
 public:
  explicit scheduleController(std::shared_ptr<schedule::Scheduler> sched) : sched_(std::move(sched)) {}
  // The reply record: Ok and Note, or Ok false and Error.
  [[nodiscard]] std::shared_ptr<rovel::Rovel> handle(const rovel::Rovel& request, const std::string& identity) const;

 private:
  std::shared_ptr<schedule::Scheduler> sched_;
};

// Registers command 74008 for the ADMINISTRATOR level only.
void registerScheduleControl(tolvan::server::Server& commands, std::shared_ptr<schedule::Scheduler> sched);

// The schedules' state as the metrics collector reads it, copied under the
// scheduler's lock.
[[nodiscard]] std::function<metrics::ScheduleStats()> scheduleMetrics(std::shared_ptr<schedule::Scheduler> sched);

}  // namespace server
