// CREATE SCHEDULE, DROP SCHEDULE, the interval grammar and the test of what may be
// scheduled.
#include "repl/parse/schedule.h"

#include <charconv>

#include "repl/exec/exec.h"
#include "repl/parse/parser.h"
#include "repl/parse/sql.h"

namespace repl {

namespace {

// Seconds in one unit, or 0 for a character that is not a unit. Minutes have no capital form here,
// as the caller answers M with a message of its own.
int64_t unitSeconds(char unit) {
  switch (unit) {
    case 's': case 'S': return 1;
    case 'm': return 60;
    case 'h': case 'H': return 3600;
    case 'd': case 'D': return 86400;
    case 'w': case 'W': return 604800;
    default: return 0;
  }
}

// A base-10 signed 64-bit integer, the whole text.
bool readCount(std::string_view text, int64_t* out) {
  // from_chars takes no plus sign, so one is dropped here. "++1" still has one left and is
  // refused.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out, 10);
  // Both tests are needed: ec catches a count beyond 64 bits, and p catches text left over, as in
  // "1.5", where reading stops at the point.
  return ec == std::errc() && p == end;
}

}  // namespace

base::Result<int64_t> ParseScheduleInterval(std::string_view text) {
  auto invalid = [&] {
    return fail("invalid interval {} (want a positive count with one of the units s, m, h, d, w, e.g. '1h')",
                q(text));
  };
  const std::string_view t = trim(text);
  if (t.empty()) return invalid();
  const char unit = t.back();
  if (unit == 'M')
    return fail(
        "interval {} is ambiguous: M could mean minutes or months; write m for minutes (months are not a unit "
        "here)",
        q(text));
  const int64_t secs = unitSeconds(unit);
  if (secs == 0) return invalid();
  int64_t n = 0;
  // The inner trim allows blanks between count and unit: " 2 h " gives n = 2 and 7200 seconds.
  if (!readCount(trim(t.substr(0, t.size() - 1)), &n) || n <= 0) return invalid();
  // Compared by division first, so that no product can overflow.
  if (n > kMaxScheduleInterval / secs)
    return fail("interval {} is longer than the maximum of {}d", q(text), kMaxScheduleInterval / 86400);
  if (n * secs < kMinScheduleInterval)
    return fail("interval {} is shorter than the minimum of {}s", q(text), kMinScheduleInterval);
  return n * secs;
}

base::Result<ScheduledInsert> ScheduledStatement(std::string_view text) {
  VELMAR_ASSIGN_OR_RETURN(std::unique_ptr<Statement> s, Parse(text));
  if (s->Kind != StmtInsert || !s->Source)
    return fail("only INSERT ... SELECT can be scheduled; the statement given is {}", StatementKindName(*s));
  const Statement& select = *s->Source;
  VELMAR_TRY(checkInsertSelectShape(*s, select));
  if (!select.Subqueries.empty()) return fail("a scheduled INSERT ... SELECT cannot contain a subquery");
  VELMAR_ASSIGN_OR_RETURN(InsertSelectColumns cols, insertSelectColumns(*s, select));
  ScheduledInsert out;
  // The columns are worked out before s is given away. Moving the pointer leaves the statement
  // where it is, so select still refers to it.
  out.Stmt = std::move(s);
  out.Names = std::move(cols.Names);
  return out;
}

base::Result<std::unique_ptr<Statement>> parser::parseCreateSchedule() {
  auto name = parseIdent();
  if (!name) return wrap("CREATE SCHEDULE", name.error());
  const std::string nameText(*name);
  if (!takeKeyword("EVERY")) return fail("CREATE SCHEDULE {}: expected EVERY '<interval>'", nameText);
  const token& every = next();
  if (every.kind != tokString)
    return fail("CREATE SCHEDULE {}: EVERY takes a quoted interval such as '1h' or '1d', got {}", nameText,
                q(every.text));
  // The interval is kept as typed, blanks included, beside the seconds worked out from it.
  std::string everyText(every.text);
  auto secs = ParseScheduleInterval(everyText);
  if (!secs) return wrap("CREATE SCHEDULE " + nameText, secs.error());
  if (!takeKeyword("AS")) return fail("CREATE SCHEDULE {}: expected AS <statement>", nameText);
  if (atEnd()) return fail("CREATE SCHEDULE {}: AS needs a statement", nameText);
  // The body runs to the end of the text and is read as a statement of its own, never
  // as part of this one.
  std::string_view body = trim(src.substr(peek().pos));
  // Semicolons and white space are taken off in any mixture, so an ending such as "; ;" goes
  // completely and the stored body ends with its last word.
  while (!body.empty() && (body.back() == ';' || body.back() == ' ' || body.back() == '\t' ||
                           body.back() == '\r' || body.back() == '\n'))
    body.remove_suffix(1);
  body = trim(body);
  // The body's tokens belong to this text's token list too; they count as read, so none is left
  // over after the statement.
  pos = ntoks;
  auto inner = ScheduledStatement(body);
  // Each enclosing schedule puts its own name in front, so an error from a nested body shows the
  // path down to it.
  if (!inner) return wrap("CREATE SCHEDULE " + nameText, inner.error());
  auto s = std::make_unique<Statement>();
  s->Kind = StmtCreateSchedule;
  s->Schedule = std::make_unique<ScheduleSpec>();
  s->Schedule->Name = nameText;
  s->Schedule->Every = *secs;
  s->Schedule->EveryText = std::move(everyText);
  s->Schedule->Body = std::string(body);
  s->Schedule->Inner = std::move(inner->Stmt);
  return s;
}

// Only the name is read; whether such a schedule exists is not looked up here.
base::Result<std::unique_ptr<Statement>> parser::parseDropSchedule() {
  auto name = parseIdent();
  if (!name) return wrap("DROP SCHEDULE", name.error());
  auto s = std::make_unique<Statement>();
  s->Kind = StmtDropSchedule;
  s->Schedule = std::make_unique<ScheduleSpec>();
  s->Schedule->Name = std::string(*name);
  return s;
}

}  // namespace repl
