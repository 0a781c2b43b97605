// The checks run before a schedule is created and before each run of a stored one.
#include "schedule/validate.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"
#include "base/typed_error.h"
#include "repl/exec/exec.h"
#include "repl/parse/schedule.h"
#include "rovel/db/db.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/value.h"

namespace schedule {

namespace {

constexpr std::string_view kConsequence =
    "a rerun over rows that retention has rotated out replaces complete summary rows with "
    "partial ones";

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

Parts partsOf(const repl::Statement& s) {
  Parts p;
  p.target = s.Table;
  if (s.Source) {
    if (!s.Source->From.empty()) p.source = s.Source->From.front().Table;
    p.where = s.Source->Where;
  }
  return p;
}

double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// A whole number of seconds, cut towards zero and kept within int64.
int64_t wholeSeconds(double s) {
  if (std::isnan(s)) return 0;
  s = std::trunc(s);
  if (s >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (s <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(s);
}

}  // namespace

base::Error MakeUnusable(std::string cls, base::Error err) {
  std::string msg = err.message();
  return base::MakeTypedError(UnusableError{std::move(cls), err}, std::move(msg), {err});
}

const std::vector<std::string>& UnusableClasses() {
  static const std::vector<std::string> classes{"name", "interval", "dialect", "statement",
                                                "mismatch"};
  return classes;
}

base::Result<Checked> checkStored(const Definition& def) {
  if (!usableName(def.Name))
    return std::unexpected(MakeUnusable(
        "name", base::Errorf("{} is not a usable schedule name", base::Quote(def.Name))));
  using std::chrono::seconds;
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
  if (!equalFold(p.target, def.Target) || !equalFold(p.source, def.Source))
    return std::unexpected(MakeUnusable(
        "mismatch", base::Errorf("the statement writes {} from {}, but the row says {} from {}",
                                 p.target, p.source, def.Target, def.Source)));
  Checked c;
  c.stmt = std::shared_ptr<repl::Statement>(std::move(parsed->Stmt));
  c.columns = std::move(parsed->Names);
  c.target = std::move(p.target);
  c.source = std::move(p.source);
  c.where = std::move(p.where);
  return c;
}

Validator::Validator(rovel::db::Catalog& catalog, std::function<bool(std::string_view)> owned)
    : catalog_(catalog), owned_(std::move(owned)) {}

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
  out.def.EveryText = std::string(everyText);
  out.def.Statement = std::string(statement);
  out.def.Target = std::move(p.target);
  out.def.Source = std::move(p.source);
  out.def.Dialect = d == repl::DialectANSI ? "ansi" : "rovel";
  out.def.CreatedBy = std::string(by);
  out.def.CreatedAt = now;
  out.warning = std::move(warning);
  return out;
}

base::Status Validator::checkTarget(std::string_view target,
                                    const std::vector<std::string>& columns) const {
  if (base::AsciiEqualFold(target, kSchedulesTable))
    return std::unexpected(base::Errorf(
        "{} holds the schedules themselves and cannot be a schedule's target", target));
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

bool Validator::sourceExists(std::string_view name) const {
  return catalog_.Table(name).second || catalog_.ArchiveTable(name).second ||
         catalog_.View(name).second;
}

rovel::db::ArchivePtr Validator::retainedArchive(std::string_view name) const {
  if (auto [a, found] = catalog_.ArchiveTable(name); found && a) return a;
  if (auto [a, found] = catalog_.ViewSealedTable(name); found && a) return a;
  return nullptr;
}

base::Result<std::string> Validator::checkRetention(std::string_view source,
                                                    std::string_view where) const {
  const rovel::db::ArchivePtr archive = retainedArchive(source);
  if (!archive) return std::string();
  const auto policy = archive->Retention();
  const double floor = archive->GCFloor();
  const double maxAge = seconds(policy.MaxAge);
  const bool bySize = policy.MaxBytes > 0 || policy.MaxSegments > 0;
  const bool floorRisk = !policy.MinAgeAttr.empty() || floor > 0;
  if (maxAge <= 0 && !bySize && !floorRisk) return std::string();

  std::vector<std::string> notes;
  if (bySize) notes.emplace_back("its retention by size (MaxBytes/MaxSegments) can drop rows inside any window");
  if (floorRisk) notes.emplace_back("its GC floor can collect rows inside any window");
  if (maxAge > 0) {
    const std::vector<lowerBound> bounds = windowLowerBounds(where);
    const lowerBound* best = nullptr;
    for (const lowerBound& b : bounds)
      if (base::AsciiEqualFold(b.attr, policy.MaxAgeAttr) && (!best || b.reach < best->reach))
        best = &b;
    if (best && best->reach > maxAge)
      return std::unexpected(base::Errorf(
          "the window reaches {} back on {}, past the {} {} keeps; {}. Narrow the window to at "
          "most {}",
          fmtSeconds(best->reach), best->attr, fmtSeconds(maxAge), source, kConsequence,
          fmtSeconds(maxAge)));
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

std::vector<lowerBound> windowLowerBounds(std::string_view where) {
  static const RE2 bound(R"(^([A-Za-z_][A-Za-z0-9_]*)\s*(>=|>)\s*(.+)$)");
  std::vector<lowerBound> out;
  const auto empty = rovel::Rovel::New();
  for (const std::string& piece : topLevelConjuncts(where)) {
    const std::string text = stripParens(piece);
    std::string attr, op, expr;
    if (!RE2::FullMatch(text, bound, &attr, &op, &expr)) continue;
    if (!clockArithmetic(expr)) continue;
    auto parsed = rovel::parser::ParseExpr("time() - (" + expr + ")");
    if (!parsed) continue;
    const rovel::Value v = empty->EvaluateExpr(*parsed);
    if (!v.IsNumber()) continue;
    auto reach = v.NumberValue();
    if (!reach) continue;
    out.push_back(lowerBound{std::move(attr), *reach});
  }
  return out;
}

bool clockArithmetic(std::string_view expr) {
  static const RE2 clock(R"((?i)\btime\(\s*\)|\bCurrentTime\b)");
  static const RE2 rest(R"(^[\s0-9.eE+\-*/()]*$)");
  std::string s(expr);
  RE2::GlobalReplace(&s, clock, "");
  return RE2::FullMatch(s, rest);
}

std::vector<std::string> topLevelConjuncts(std::string_view where) {
  std::vector<std::string> out;
  int64_t depth = 0;
  bool inString = false;
  size_t start = 0;
  for (size_t i = 0; i < where.size(); ++i) {
    const char c = where[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '(': case '[': case '{': ++depth; break;
      case ')': case ']': case '}': --depth; break;
      case '&':
        if (depth == 0 && i + 1 < where.size() && where[i + 1] == '&') {
          out.emplace_back(where.substr(start, i - start));
          ++i;
          start = i + 1;
        }
        break;
      default: break;
    }
  }
  out.emplace_back(where.substr(std::min(start, where.size())));
  return out;
}

std::string stripParens(std::string_view text) {
  // Where each ( closes, found once, so peeling any number of pairs stays linear.
  std::vector<size_t> closes(text.size(), std::string_view::npos);
  std::vector<size_t> open;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      open.push_back(i);
    } else if (text[i] == ')' && !open.empty()) {
      closes[open.back()] = i;
      open.pop_back();
    }
  }
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t lo = 0, hi = text.size();  // the text is [lo, hi)
  auto trim = [&] {
    while (lo < hi && blank(text[lo])) ++lo;
    while (hi > lo && blank(text[hi - 1])) --hi;
  };
  trim();
  while (hi - lo >= 2 && text[lo] == '(' && text[hi - 1] == ')' && closes[lo] == hi - 1) {
    ++lo;
    --hi;
    trim();
  }
  return std::string(text.substr(lo, hi - lo));
}

std::string fmtSeconds(double s) {
  const int64_t whole = wholeSeconds(s);
  if (whole > 0 && whole % 86400 == 0) return fmt::format("{}d", whole / 86400);
  constexpr int64_t kMaxNanoSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  if (whole >= -kMaxNanoSeconds && whole <= kMaxNanoSeconds)
    return base::FormatDuration(std::chrono::seconds(whole));
  // Beyond what nanoseconds hold: the same text, written here.
  const bool negative = whole < 0;
  const uint64_t u = negative ? 0 - static_cast<uint64_t>(whole) : static_cast<uint64_t>(whole);
  return fmt::format("{}{}h{}m{}s", negative ? "-" : "", u / 3600, u / 60 % 60, u % 60);
}

}  // namespace schedule
