// The stored form of a schedule: one record per schedule in the table "schedules"
// (its definition and run status) and one record under the key "schedules" in the
// table "schedule_meta" (the adoption token that marks the table as ours).
//
// Reading never fails: an attribute that is absent or of the wrong kind reads as the
// zero value, so a damaged or foreign row comes back with empty fields and is judged
// unusable later, when the stored definitions are checked.
//
// Times are kept with nanoseconds but stored as whole Unix seconds (sub-second parts
// dropped, rounding towards the past). The zero time (kZeroTime) means "never" and is
// never written. Pure functions, safe from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "rovel/record.h"

namespace schedule {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// "Never set". Distinct from the Unix epoch, which is an ordinary time.
inline constexpr Time kZeroTime = Time::min();
inline bool IsZero(Time t) { return t == kZeroTime; }

inline constexpr std::string_view kSchedulesTable = "schedules";
inline constexpr std::string_view kMetaTable = "schedule_meta";
// The key of the one record of kMetaTable.
inline constexpr std::string_view kMetaKey = "schedules";
inline constexpr int64_t kScheduleFormat = 1;

// What CREATE SCHEDULE fixes; never changed afterwards.
struct Definition {
  std::string Name;
  Duration Every{0};
  std::string EveryText;
  std::string Statement;
  std::string Target;
  std::string Source;
  std::string Dialect;  // "ansi" or "rovel"
  std::string CreatedBy;
  Time CreatedAt = kZeroTime;

  bool operator==(const Definition&) const = default;
};

// What running a schedule has taught the scheduler.
struct Status {
  Time LastStart = kZeroTime;
  Time LastFinish = kZeroTime;
  Time LastSuccess = kZeroTime;
  Time CoveredThrough = kZeroTime;
  int64_t LastRows = 0;
  Duration LastDuration{0};
  std::string LastError;
  int64_t Runs = 0;
  int64_t Failures = 0;
  int64_t Skips = 0;
  int64_t Crashes = 0;
  bool Resume = false;
  bool InProgress = false;
  std::string RetentionWarning;  // without the "warning: " prefix
  bool RetentionExceeded = false;

  bool operator==(const Status&) const = default;
};

// A copy of one schedule as the scheduler holds it.
struct Snapshot {
  Definition Def;
  Status Stat;
  bool Running = false;       // a run task is going now
  std::string Unusable;       // why it cannot run; empty when it can
  std::string UnusableClass;  // the class of Unusable, or "statement"
};

// The adoption stamp kept in kMetaTable.
struct Meta {
  std::string AdoptionToken;  // 32 lower-case hexadecimal digits
  Time CreatedAt = kZeroTime;

  bool operator==(const Meta&) const = default;
};

// A new record holding `def` and `st` in the stored layout (without "Unusable").
std::shared_ptr<rovel::Rovel> ad(const Definition& def, const Status& st);
// The definition and status stored in `r`; never fails.
std::pair<Definition, Status> fromAd(const rovel::Rovel& r);

// Sets `name` to the Unix seconds of `t`; nothing for the zero time.
void putTime(rovel::Rovel& r, std::string_view name, Time t);
// The time `name` holds in Unix seconds; the zero time when it holds no integer or
// one too far from 1970 to be kept with nanoseconds.
Time getTime(const rovel::Rovel& r, std::string_view name);

// The row key of a schedule name: its lower-case form.
std::string Key(std::string_view name);
// Whether two names have the same row key.
bool equalFold(std::string_view a, std::string_view b);

// The meta record and back. metaFromAd never fails either.
std::shared_ptr<rovel::Rovel> metaAd(const Meta& m);
Meta metaFromAd(const rovel::Rovel& r);

}  // namespace schedule
