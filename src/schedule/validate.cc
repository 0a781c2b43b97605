// The checks run before a schedule is created and before each run of a stored one.
#include "schedule/validate.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"
#include "base/typed_error.h"
#include "repl/exec/exec.h"
#include "repl/parse/schedule.h"
#include "rovel/db/db.h"

namespace schedule {

namespace {

// Completes a sentence in both the refusal and the warning of checkRetention, hence no capital and
// no full stop.
constexpr std::string_view kConsequence =
    "a rerun over rows that retention has rotated out replaces complete summary rows with "
    "partial ones";

// Compiled once, on the first call; C++ makes that initialization of a local static thread-safe.
// "daily_9" matches, while "9_daily", "a-b" and the empty string do not.
const RE2& namePattern() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}

bool usableName(std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), namePattern());
}

// The table the INSERT writes, the table its SELECT reads and the SELECT's WHERE.
struct Parts {
  std::string target, source, where;
};

// Takes the first FROM entry as the source and leaves source and where empty when there is no
// SELECT. The strings are copies, so callers may move the statement away afterwards.
Parts partsOf(const repl::Statement& s) {
  Parts p;
  p.target = s.Table;
  if (s.Source) {
    if (!s.Source->From.empty()) p.source = s.Source->From.front().Table;
    p.where = s.Source->Where;
  }
  return p;
}

// Keeps fractions: 1500 ms gives 1.5, where a cast to whole seconds would give 1.
double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

// The message stays exactly that of err; the class is carried in the UnusableError alone, and err
// is also passed on as the cause.
base::Error MakeUnusable(std::string cls, base::Error err) {
  std::string msg = err.message();
  return base::MakeTypedError(UnusableError{std::move(cls), err}, std::move(msg), {err});
}

const std::vector<std::string>& UnusableClasses() {
  // The same strings, in the same order, that checkStored passes to MakeUnusable; a class added
  // there belongs here too.
  static const std::vector<std::string> classes{"name", "interval", "dialect", "statement",
                                                "mismatch"};
  return classes;
}

// Works from the row alone, without the catalog, and stops at the first failure, so a row with
// both a bad name and a bad interval is reported as "name".
base::Result<Checked> checkStored(const Definition& def) {
  if (!usableName(def.Name))
    return std::unexpected(MakeUnusable(
        "name", base::Errorf("{} is not a usable schedule name", base::Quote(def.Name))));
  using std::chrono::seconds;
  // Both limits are themselves allowed. The message gives the upper one in days, dividing by
  // 86400, so 172800 seconds would read as 2d.
  if (def.Every < seconds(repl::kMinScheduleInterval) ||
      def.Every > seconds(repl::kMaxScheduleInterval))
    return std::unexpected(MakeUnusable(
        "interval", base::Errorf("interval {} is outside {}s..{}d", base::FormatDuration(def.Every),
                                 repl::kMinScheduleInterval, repl::kMaxScheduleInterval / 86400)));
  if (auto d = repl::ParseDialect(def.Dialect); !d)
    return std::unexpected(MakeUnusable("dialect", d.error()));
  auto parsed = repl::ScheduledStatement(def.Statement);
  if (!parsed) return std::unexpected(MakeUnusable("statement", parsed.error()));
  Parts p = partsOf(*parsed->Stmt);
  // The row repeats the two tables its statement names. If either was changed without the other,
  // the row is refused instead of running against a table it does not show.
  if (!equalFold(p.target, def.Target) || !equalFold(p.source, def.Source))
    return std::unexpected(MakeUnusable(
        "mismatch", base::Errorf("the statement writes {} from {}, but the row says {} from {}",
                                 p.target, p.source, def.Target, def.Source)));
  Checked c;
  // The statement is moved out last; partsOf had to read it first, since parsed->Stmt is null from
  // here on.
  c.stmt = std::shared_ptr<repl::Statement>(std::move(parsed->Stmt));
  c.columns = std::move(parsed->Names);
  c.target = std::move(p.target);
  c.source = std::move(p.source);
  c.where = std::move(p.where);
  return c;
}

Validator::Validator(rovel::db::Catalog& catalog, std::function<bool(std::string_view)> owned)
    : catalog_(catalog), owned_(std::move(owned)) {}

// Checks the texts first, then the catalog, and returns at the first error. Nothing is stored: the
// caller gets the definition plus a warning that is empty when retention raises no doubt. Unlike
// in checkStored, errors carry no class.
base::Result<Defined> Validator::define(std::string_view name, std::string_view everyText,
                                        std::string_view statement, std::string_view dialect,
                                        std::string_view by, Time now) const {
  if (!usableName(name))
    return std::unexpected(base::Errorf("{} is not a usable schedule name (letters, digits, _)",
                                        base::Quote(name)));
  VELMAR_ASSIGN_OR_RETURN(int64_t every, repl::ParseScheduleInterval(everyText));
  VELMAR_ASSIGN_OR_RETURN(repl::Dialect d, repl::ParseDialect(dialect));
  VELMAR_ASSIGN_OR_RETURN(repl::ScheduledInsert parsed, repl::ScheduledStatement(statement));
  Parts p = partsOf(*parsed.Stmt);
  VELMAR_TRY(checkTarget(p.target, parsed.Names));
  if (!sourceExists(p.source)) return std::unexpected(base::Errorf("no such table: {}", p.source));
  VELMAR_ASSIGN_OR_RETURN(std::string warning, checkRetention(p.source, p.where));
  Defined out;
  out.def.Name = std::string(name);
  out.def.Every = std::chrono::seconds(every);
  // The interval is kept as typed beside the parsed seconds in Every.
  out.def.EveryText = std::string(everyText);
  out.def.Statement = std::string(statement);
  // p can be emptied only now, because the checks above still read its target, source and where.
  out.def.Target = std::move(p.target);
  out.def.Source = std::move(p.source);
  // Reduces whatever spelling ParseDialect accepted to one of two stored words.
  out.def.Dialect = d == repl::DialectANSI ? "ansi" : "rovel";
  out.def.CreatedBy = std::string(by);
  out.def.CreatedAt = now;
  out.warning = std::move(warning);
  return out;
}

// The special kinds of table are ruled out before the general lookup, so that the user learns why
// a name is refused and not merely that no mutable table has it.
base::Status Validator::checkTarget(std::string_view target,
                                    const std::vector<std::string>& columns) const {
  if (base::AsciiEqualFold(target, kSchedulesTable))
    return std::unexpected(base::Errorf(
        "{} holds the schedules themselves and cannot be a schedule's target", target));
  // An empty std::function throws when called, so a Validator built without an owner test skips
  // this check.
  if (owned_ && owned_(target))
    return std::unexpected(base::Errorf(
        "{} is maintained by a writer inside the daemon (jobqd sync, replication or an "
        "importer) and cannot be written by a schedule",
        target));
  if (catalog_.ArchiveTable(target).second)
    return std::unexpected(base::Errorf(
        "{} is an archive, which is append-only; a schedule writes a mutable table", target));
  if (catalog_.View(target).second)
    return std::unexpected(base::Errorf(
        "{} is a materialized view, which is derived from its base; a schedule writes a mutable "
        "table",
        target));
  auto [db, found] = catalog_.Table(target);
  if (!found || !db)
    return std::unexpected(base::Errorf(
        "no such table: {} (create it first with CREATE TABLE {} PRIMARY KEY (...))", target,
        target));
  const std::vector<std::string> key = db->PrimaryKey();
  if (key.empty())
    return std::unexpected(base::Errorf(
        "{} declares no PRIMARY KEY, so a rerun could not replace the rows the last run wrote; "
        "declare one (ALTER TABLE {} ADD PRIMARY KEY (...))",
        target, target));
  for (const std::string& attr : key) {
    // With key (day, queue) and a SELECT producing Day and n, day is found because case is
    // ignored, and queue is reported as missing.
    const bool produced = std::any_of(columns.begin(), columns.end(), [&](const std::string& c) {
      return base::AsciiEqualFold(c, attr);
    });
    if (!produced)
      return std::unexpected(
          base::Errorf("{}'s PRIMARY KEY is ({}) and the SELECT produces no {} column", target,
                       fmt::join(key, ", "), attr));
  }
  return {};
}

// Reading is allowed from all three kinds, whereas checkTarget accepts just the first.
bool Validator::sourceExists(std::string_view name) const {
  return catalog_.Table(name).second || catalog_.ArchiveTable(name).second ||
         catalog_.View(name).second;
}

// For a view this is its sealed table. Null means that the source has no archive behind it, and
// checkRetention then has nothing to compare.
rovel::db::ArchivePtr Validator::retainedArchive(std::string_view name) const {
  if (auto [a, found] = catalog_.ArchiveTable(name); found && a) return a;
  if (auto [a, found] = catalog_.ViewSealedTable(name); found && a) return a;
  return nullptr;
}

// Has three outcomes: an error when the window provably reaches past the kept age, a warning when
// rows may be missing but that cannot be proved, and an empty string otherwise.
base::Result<std::string> Validator::checkRetention(std::string_view source,
                                                    std::string_view where) const {
  const rovel::db::ArchivePtr archive = retainedArchive(source);
  if (!archive) return std::string();
  const auto policy = archive->Retention();
  const double floor = archive->GCFloor();
  const double maxAge = seconds(policy.MaxAge);
  // Limits by size or segment count depend on how much data arrives, so no window can be checked
  // against them; they lead to a note, not a refusal.
  const bool bySize = policy.MaxBytes > 0 || policy.MaxSegments > 0;
  const bool floorRisk = !policy.MinAgeAttr.empty() || floor > 0;
  if (maxAge <= 0 && !bySize && !floorRisk) return std::string();

  std::vector<std::string> notes;
  if (bySize) notes.emplace_back("its retention by size (MaxBytes/MaxSegments) can drop rows inside any window");
  if (floorRisk) notes.emplace_back("its GC floor can collect rows inside any window");
  if (maxAge > 0) {
    const std::vector<lowerBound> bounds = windowLowerBounds(where);
    const lowerBound* best = nullptr;
    // Among the bounds on the retention attribute the one with the smallest reach counts: of 3600
    // s and 86400 s, 3600 is compared with maxAge.
    for (const lowerBound& b : bounds)
      if (base::AsciiEqualFold(b.attr, policy.MaxAgeAttr) && (!best || b.reach < best->reach))
        best = &b;
    // A window exactly as long as the kept age passes: with maxAge 86400, a reach of 86400 is
    // accepted and 172800 refused. The refusal drops the notes gathered so far.
    if (best && best->reach > maxAge)
      return std::unexpected(base::Errorf(
          "the window reaches {} back on {}, past the {} {} keeps; {}. Narrow the window to at "
          "most {}",
          fmtSeconds(best->reach), best->attr, fmtSeconds(maxAge), source, kConsequence,
          fmtSeconds(maxAge)));
    // Bounds exist, but on other attributes. Their reach says nothing about the attribute
    // retention is measured on, so this is a note and not an error.
    if (!best && !bounds.empty())
      notes.push_back(fmt::format(
          "its retention is measured on {} and this window is bounded on {}, so whether it "
          "reaches past retention cannot be checked",
          policy.MaxAgeAttr, bounds.front().attr));
    if (bounds.empty())
      notes.push_back(fmt::format(
          "it keeps {} of {}, and this statement's WHERE states no lower bound (such as {} >= "
          "time() - <seconds>) that can be checked against it",
          fmtSeconds(maxAge), policy.MaxAgeAttr, policy.MaxAgeAttr));
  }
  if (notes.empty()) return std::string();
  return fmt::format("warning: {}: {}; {}", source, fmt::join(notes, "; "), kConsequence);
}

}  // namespace schedule
