/*
 * Connects the scheduler to the database service that hosts it. newScheduler hands it callbacks
 * into the service, and adoptSchedules then either claims its tables or disables it with a reason.
 * Requests travel from the command server through scheduleController to a single scheduler call,
 * whose outcome becomes the reply record. Statements that the scheduler runs itself go through a
 * loopback session with the narrowed options of scheduleServeOptions, so table ownership applies
 * to them as well.
 */
#include "server/schedule_control.h"

#include <fmt/format.h>

#include "base/format.h"
#include "rovel/record.h"
#include "schedule/loopback.h"
#include "schedule/scheduler.h"
#include "schedule/trust.h"
#include "schedule/validate.h"
#include "server/control_record.h"
#include "server/service.h"
#include "server/table_owners.h"
#include "velmarkit/logging/logger.h"

namespace server {

std::shared_ptr<schedule::Scheduler> newScheduler(Service& service, std::shared_ptr<schedule::TrustStore> trust,
                                                  std::function<bool()> runs,
                                                  std::shared_ptr<velmarkit::logging::Logger> log) {
  schedule::Config cfg;
  // The scheduler keeps this address, so the service must outlive it.
  cfg.Catalog = &service.catalog();
  cfg.Owned = [owners = service.owners()](std::string_view table) { return owners.Owned(table); };
  cfg.Run = schedule::LoopbackRunner(scheduleServeOptions(service), service.rpcServer());
  cfg.Active = std::move(runs);
  cfg.Logger = std::move(log);
  // Lets the scheduler claim both tables by itself later, for instance when adoptSchedules could
  // take only the meta table.
  cfg.Claim = [owners = service.owners()] { return claimScheduleTable(owners); };
  cfg.Trust = std::move(trust);
  return schedule::Scheduler::New(std::move(cfg));
}

base::Status claimScheduleTable(const TableOwners& owners) {
  return owners.Claim(std::string(kScheduleOwner),
                      {std::string(schedule::kSchedulesTable), std::string(schedule::kMetaTable)});
}

base::Status claimScheduleMeta(const TableOwners& owners) {
  return owners.Claim(std::string(kScheduleOwner), {std::string(schedule::kMetaTable)});
}

void adoptSchedules(schedule::Scheduler& sched, const TableOwners& owners) {
  // A foreign schedules table (one without our meta record) stays writable
  // by sessions, so that a user can drop, rename or empty it.
  const bool foreign = !sched.Adoptable().empty() && !sched.HasMetaRecord();
  base::Status claimed = foreign ? claimScheduleMeta(owners) : claimScheduleTable(owners);
  // A refused claim does not stop the daemon. The scheduler is switched off, and the text given
  // here is what later requests are answered with.
  if (!claimed) sched.Disable(claimed.error().message() + "; schedules stay off until the daemon restarts");
}

rovel::dbrpc::ServeOptions scheduleServeOptions(const Service& service) {
  // A writer with no session, user or address: an unowned table is
  // writable, an owned one only as the registry decides.
  rovel::dbrpc::ServeOptions o = service.ServeOptionsFor(kLevelWrite, Peer{});
  o.IncludePrivate = false;
  o.Privileged = false;
  o.Administrator = false;
  o.QueryLog = nullptr;
  o.TraceRequest = nullptr;
  o.Peer.clear();
  return o;
}

namespace {

// A missing attribute and one that is not a string both give empty text, which leaves the
// scheduler to judge it.
std::string text(const rovel::Rovel& r, std::string_view name) { return r.EvaluateAttrString(name).value_or(""); }

std::shared_ptr<rovel::Rovel> reply(const base::Result<std::string>& outcome) {
  auto r = rovel::Rovel::New();
  r->InsertAttrBool("Ok", outcome.has_value());
  if (outcome)
    r->InsertAttrString("Note", *outcome);
  else
    r->InsertAttrString("Error", outcome.error().message());
  return r;
}

}  // namespace

std::shared_ptr<rovel::Rovel> scheduleController::handle(const rovel::Rovel& request,
                                                         const std::string& identity) const {
  // The comparison is exact, so Create is unknown. The identity goes along with adopt and create;
  // drop passes none.
  const std::string action = text(request, "Action");
  const std::string name = text(request, "Name");
  if (action == "adopt") return reply(sched_->Adopt(identity));
  if (action == "create") {
    return reply(sched_->Create(name, text(request, "Every"), text(request, "Statement"), text(request, "Dialect"),
                                identity));
  }
  if (action == "drop") return reply(sched_->Drop(name));
  return reply(std::unexpected(
      base::Errorf("unknown schedule action {} (want create, drop or adopt)", base::Quote(action))));
}

void registerScheduleControl(tolvan::server::Server& commands, std::shared_ptr<schedule::Scheduler> sched) {
  // The handler shares ownership of the controller and thus of the scheduler, so both live as long
  // as the registration.
  auto ctl = std::make_shared<const scheduleController>(std::move(sched));
  registerPeerControlRecords(commands, kScheduleCommand, {"ADMINISTRATOR"}, "schedule control",
                             [ctl](const rovel::Rovel& request, const std::string& peer) {
                               return std::vector<std::shared_ptr<rovel::Rovel>>{ctl->handle(request, peer)};
                             });
}

std::function<metrics::ScheduleStats()> scheduleMetrics(std::shared_ptr<schedule::Scheduler> sched) {
  return [sched = std::move(sched)] {
    metrics::ScheduleStats st;
    // Read once: the maps below depend on this copy, and the loop tests the optional itself, so a
    // change of role in between cannot lead to an empty one.
    st.Active = sched->Active();
    std::vector<schedule::Snapshot> snaps = sched->Snapshots();
    if (st.Active) {
      st.Unusable.emplace();
      // Known classes start at 0, so they are reported even while nothing is wrong. Two schedules
      // unusable for the same reason then make 2.
      for (const auto& c : schedule::UnusableClasses()) (*st.Unusable)[c] = 0;
      st.NotAdopted.emplace();
      for (const auto& c : schedule::NotAdoptedClasses()) (*st.NotAdopted)[c] = 0;
      if (auto cls = sched->AdoptionState().first; !cls.empty()) (*st.NotAdopted)[cls] = 1;
    }
    for (const auto& s : snaps) {
      st.Schedules.push_back(metrics::Schedule{s.Def.Name, s.Def.Target, s.Running, s.Stat.Runs, s.Stat.Failures,
                                               s.Stat.Skips, s.Stat.LastDuration, s.Stat.CoveredThrough,
                                               s.Def.CreatedAt, s.Stat.RetentionExceeded});
      if (!s.Unusable.empty() && st.Unusable) (*st.Unusable)[s.UnusableClass] += 1;
    }
    return st;
  };
}

}  // namespace server
