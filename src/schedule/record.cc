/*
 * Converts schedules and the adoption stamp between their structs and database records. ad and
 * metaAd build a fresh record, leaving out optional attributes that hold nothing, while fromAd and
 * metaFromAd read attributes by name and put a default where one is absent or unusable. The two
 * directions must agree on names and units: times and intervals are whole seconds, the last run's
 * duration is a fraction of seconds. Range checks come before each multiplication to nanoseconds,
 * and no state is shared between calls.
 */
#include "schedule/record.h"

#include <cmath>
#include <optional>

#include "rovel/builtins/builtins_case.h"

namespace schedule {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Whole seconds whose nanosecond count fits in 64 bits, with room so that no stored
// value can land on kZeroTime.
constexpr int64_t kMaxSeconds = INT64_MAX / kNanosPerSecond - 1;

std::string text(const rovel::Rovel& r, std::string_view name) {
  return r.EvaluateAttrString(name).value_or(std::string());
}

int64_t integer(const rovel::Rovel& r, std::string_view name) {
  return r.EvaluateAttrInt(name).value_or(0);
}

bool boolean(const rovel::Rovel& r, std::string_view name) {
  return r.EvaluateAttrBool(name).value_or(false);
}

// Seconds as a duration; 0 when the count does not fit, so a hostile value reads as
// an unset interval instead of wrapping around.
Duration seconds(int64_t s) {
  // The check must come before the multiplication, which would overflow. The limit is 9223372035,
  // so 9223372036 already reads as 0.
  if (s > kMaxSeconds || s < -kMaxSeconds) return Duration{0};
  return Duration{s * kNanosPerSecond};
}

// Floor division, so 1969-12-31T23:59:59.5 is stored as -1, not 0.
int64_t unixSeconds(Time t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t s = ns / kNanosPerSecond;
  // Integer division truncates towards zero, so a negative remainder means the quotient is one too
  // high. For -500,000,000 ns the quotient is 0 and the result -1; for exactly -1,000,000,000 ns
  // the remainder is 0 and -1 stays.
  if (ns % kNanosPerSecond < 0) --s;
  return s;
}

}  // namespace

void putTime(rovel::Rovel& r, std::string_view name, Time t) {
  // An absent attribute is how "never" is stored, and getTime turns it back into the zero time.
  if (IsZero(t)) return;
  r.InsertAttr(name, unixSeconds(t));
}

Time getTime(const rovel::Rovel& r, std::string_view name) {
  std::optional<int64_t> s = r.EvaluateAttrInt(name);
  // The lowest accepted value, -9223372035 s, still lies above Time::min(), so an accepted number
  // never turns into "never".
  if (!s || *s > kMaxSeconds || *s < -kMaxSeconds) return kZeroTime;
  return Time{Duration{*s * kNanosPerSecond}};
}

std::shared_ptr<rovel::Rovel> ad(const Definition& def, const Status& st) {
  auto r = rovel::Rovel::New();
  r->InsertAttr("ScheduleFormat", kScheduleFormat);
  r->InsertAttrString("Name", def.Name);
  // Truncates to whole seconds: an interval of 90.999 s is stored as 90 and reads back as 90 s.
  r->InsertAttr("Every", def.Every.count() / kNanosPerSecond);
  r->InsertAttrString("EveryText", def.EveryText);
  r->InsertAttrString("Statement", def.Statement);
  r->InsertAttrString("Target", def.Target);
  r->InsertAttrString("Source", def.Source);
  r->InsertAttrString("Dialect", def.Dialect);
  r->InsertAttrString("CreatedBy", def.CreatedBy);
  putTime(*r, "CreatedAt", def.CreatedAt);
  putTime(*r, "LastStart", st.LastStart);
  putTime(*r, "LastFinish", st.LastFinish);
  putTime(*r, "LastSuccess", st.LastSuccess);
  putTime(*r, "CoveredThrough", st.CoveredThrough);
  // Tied to LastSuccess and not to the count, so a success that wrote 0 rows is recorded while a
  // schedule that never succeeded has no attribute.
  if (!IsZero(st.LastSuccess)) r->InsertAttr("LastRows", st.LastRows);
  if (!IsZero(st.LastFinish)) {
    // Whole seconds and the remainder are converted separately, because a large nanosecond count
    // has more digits than a double can hold. 1,500,000,000 ns becomes 1 + 0.5 = 1.5.
    int64_t ns = st.LastDuration.count();
    double secs = static_cast<double>(ns / kNanosPerSecond) +
                  static_cast<double>(ns % kNanosPerSecond) / 1e9;
    r->InsertAttrFloat("LastDurationSeconds", secs);
  }
  if (!st.LastError.empty()) r->InsertAttrString("LastError", st.LastError);
  r->InsertAttr("Runs", st.Runs);
  r->InsertAttr("Failures", st.Failures);
  r->InsertAttr("Skips", st.Skips);
  // From here on, counters and flags that are written conditionally rely on fromAd reading an
  // absent one as 0, false or empty. RunInProgress is written even when false.
  if (st.Crashes > 0) r->InsertAttr("ConsecutiveCrashes", st.Crashes);
  if (st.Resume) r->InsertAttrBool("ResumeAtStart", true);
  r->InsertAttrBool("RunInProgress", st.InProgress);
  if (!st.RetentionWarning.empty()) r->InsertAttrString("RetentionWarning", st.RetentionWarning);
  if (st.RetentionExceeded) r->InsertAttrBool("RetentionExceeded", true);
  return r;
}

// Reads the names that ad writes, so a new attribute needs a line in both. ScheduleFormat is not
// consulted: a row with another number is read in the same way.
std::pair<Definition, Status> fromAd(const rovel::Rovel& r) {
  Definition def;
  def.Name = text(r, "Name");
  def.Every = seconds(integer(r, "Every"));
  def.EveryText = text(r, "EveryText");
  def.Statement = text(r, "Statement");
  def.Target = text(r, "Target");
  def.Source = text(r, "Source");
  def.Dialect = text(r, "Dialect");
  def.CreatedBy = text(r, "CreatedBy");
  def.CreatedAt = getTime(r, "CreatedAt");

  Status st;
  st.LastStart = getTime(r, "LastStart");
  st.LastFinish = getTime(r, "LastFinish");
  st.LastSuccess = getTime(r, "LastSuccess");
  st.CoveredThrough = getTime(r, "CoveredThrough");
  st.LastRows = integer(r, "LastRows");
  // Accepts an integer as well as a real, so a stored 2 reads as two seconds.
  if (std::optional<double> d = r.EvaluateAttrNumber("LastDurationSeconds")) {
    // Rounded, not truncated: 1.000000007 s times 1e9 is 1000000006.99..., and a
    // duration we wrote must read back to the same nanosecond.
    double ns = std::round(*d * 1e9);
    // NaN, infinities and values past the 64-bit range read as 0, never as UB.
    if (ns > -9.2e18 && ns < 9.2e18) st.LastDuration = Duration{static_cast<int64_t>(ns)};
  }
  st.LastError = text(r, "LastError");
  st.Runs = integer(r, "Runs");
  st.Failures = integer(r, "Failures");
  st.Skips = integer(r, "Skips");
  st.Crashes = integer(r, "ConsecutiveCrashes");
  st.Resume = boolean(r, "ResumeAtStart");
  st.InProgress = boolean(r, "RunInProgress");
  st.RetentionWarning = text(r, "RetentionWarning");
  st.RetentionExceeded = boolean(r, "RetentionExceeded");
  return {std::move(def), std::move(st)};
}

std::string Key(std::string_view name) { return rovel::toLowerKeepBytes(name); }

// Compares through Key, so two names are equal exactly when they would share a row.
bool equalFold(std::string_view a, std::string_view b) { return Key(a) == Key(b); }

std::shared_ptr<rovel::Rovel> metaAd(const Meta& m) {
  auto r = rovel::Rovel::New();
  r->InsertAttr("ScheduleFormat", kScheduleFormat);
  r->InsertAttrString("Table", std::string(kSchedulesTable));
  // Written even when empty, unlike CreatedAt, which is left out for the zero time.
  r->InsertAttrString("AdoptionToken", m.AdoptionToken);
  putTime(*r, "CreatedAt", m.CreatedAt);
  return r;
}

// Only the token and the time are read back; Table and ScheduleFormat are not checked here.
Meta metaFromAd(const rovel::Rovel& r) {
  Meta m;
  m.AdoptionToken = text(r, "AdoptionToken");
  m.CreatedAt = getTime(r, "CreatedAt");
  return m;
}

}  // namespace schedule
