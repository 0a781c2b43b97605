// Schedule statements on the executor: the server's scheduler owns schedules, so each
// statement becomes one request to the caller's schedule-control callback.
#include "repl/exec/exec.h"

namespace repl {

base::Result<Result> Executor::execSchedule(const Statement& s) {
  if (!schedCtl) return std::unexpected(base::Error::New("schedules are not available on this connection"));
  if (InTransaction())
    return std::unexpected(base::Error::New(StatementKindName(s) + " cannot run inside a transaction"));
  ScheduleRequest req;
  const ScheduleSpec empty;
  const ScheduleSpec& spec = s.Schedule ? *s.Schedule : empty;
  if (s.Kind == StmtCreateSchedule) {
    req.Action = "create";
    req.Name = spec.Name;
    req.Every = spec.Every;
    req.EveryText = spec.EveryText;
    // The text as written travels with its dialect, so that the server reads it as
    // the user meant it; the parsed form stays here.
    req.Statement = spec.Body;
    req.Dialect = String(dialect);
  } else if (s.Kind == StmtAdoptSchedules) {
    req.Action = "adopt";
  } else {
    req.Action = "drop";
    req.Name = spec.Name;
  }
  VELMAR_ASSIGN_OR_RETURN(std::string reply, schedCtl(req));
  Result r;
  r.Note = std::move(reply);
  return r;
}

}  // namespace repl
