// .slow: the server's aggregation of the queries it answered, by shape,
// printed in the server's order (total time, largest first).
#include "repl/shell/shell_diag_slow.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <ostream>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "repl/exec/exec.h"
#include "repl/shell/shell_diag.h"
#include "repl/shell/shell_session.h"
#include "rovel/dbrpc/server/query_stats.h"

namespace repl {

namespace dbrpc = rovel::dbrpc;

namespace {

// A decimal integer with an optional sign, as the whole word.
bool parseCount(std::string_view word, int64_t& n) {
  // std::from_chars reads a minus sign but no plus, so one leading plus is taken off here: "+3"
  // gives 3. "+-3" keeps its plus and is refused, as is a lone "+".
  if (word.size() > 1 && word.front() == '+' && word[1] != '-') word.remove_prefix(1);
  auto r = std::from_chars(word.data(), word.data() + word.size(), n);
  // Both tests are needed: the error code catches a number out of range such as
  // 99999999999999999999, and the end pointer catches text left over, as in "3x".
  return r.ec == std::errc() && r.ptr == word.data() + word.size();
}

// b - a in nanoseconds, held at the ends of the range rather than wrapping.
int64_t elapsed(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
  const int64_t x = std::chrono::duration_cast<std::chrono::nanoseconds>(a.time_since_epoch()).count();
  const int64_t y = std::chrono::duration_cast<std::chrono::nanoseconds>(b.time_since_epoch()).count();
  int64_t d = 0;
  // A difference overflows only when the operands have opposite signs, so comparing them tells
  // which end of the range was passed.
  if (__builtin_sub_overflow(y, x, &d)) return y > x ? INT64_MAX : INT64_MIN;
  return d;
}

int64_t mean(const dbrpc::QueryShapeStat& s) {
  // A shape may arrive with a count of zero; its mean is shown as 0 instead of dividing by it.
  if (s.Count == 0) return 0;
  // The one quotient that does not fit: the most negative total over -1.
  if (s.Count == -1) return static_cast<int64_t>(0 - static_cast<uint64_t>(s.Total.count()));
  // Integer division drops the fraction: a total of 7 ns over 2 queries prints as 3ns.
  return s.Total.count() / s.Count;
}

std::string timeOfDay(std::chrono::system_clock::time_point at) {
  // floor, unlike a cast, rounds down before 1970 too: half a second before the epoch belongs to
  // second -1, not to second 0.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
  std::tm tm{};
  // localtime_r returns null when the year does not fit in tm; the fixed text keeps the report
  // line whole.
  if (!localtime_r(&t, &tm)) return "00:00:00";
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string projectionLine(const dbrpc::QueryShapeStat& s) {
  // Unprojected counts the instances that asked for whole ads. When it equals Count, ProjectionMax
  // describes no instance and is left out; a smaller positive value, such as 1 of 3, reaches the
  // mixed line below.
  if (s.Unprojected == s.Count) return "projection: none -- every attribute of every matched ad crossed the wire";
  if (s.Unprojected <= 0) return fmt::format("projection: up to {} attribute(s)", s.ProjectionMax);
  return fmt::format("projection: up to {} attribute(s); {} of {} instance(s) asked for the whole ad",
                     s.ProjectionMax, s.Unprojected, s.Count);
}

std::string scanLine(const dbrpc::QueryShapeStat& s) {
  if (s.ScanSamples == 0) return "segments: not measured on this read path";
  // Added as unsigned so that huge figures wrap without signed overflow. INT64_MAX scanned plus 1
  // pruned turns negative, and the test on the next line then reports 0%.
  const int64_t sum =
      static_cast<int64_t>(static_cast<uint64_t>(s.SegmentsScanned) + static_cast<uint64_t>(s.SegmentsPruned));
  const double pct = sum > 0 ? 100.0 * static_cast<double>(s.SegmentsPruned) / static_cast<double>(sum) : 0.0;
  return fmt::format("segments: {} scanned, {} pruned ({:.0f}% pruned) over {} measured instance(s)",
                     s.SegmentsScanned, s.SegmentsPruned, pct, s.ScanSamples);
}

std::string exemplarScan(const dbrpc::QueryExemplar& e) {
  std::string out;
  // The segment part and the tier are independent: a scan with no segment total can still name its
  // tier, and with neither the result is empty and adds nothing to the exemplar line.
  if (e.Scan.SegmentsTotal > 0) {
    out = fmt::format("  segments {}/{} scanned", e.Scan.SegmentsScanned, e.Scan.SegmentsTotal);
    if (e.Scan.SegmentsOrderSkipped > 0) out += fmt::format(", {} skipped by order", e.Scan.SegmentsOrderSkipped);
  }
  if (e.Scan.Tier != rovel::collections::AggTier::Unreported)
    out += "  tier " + rovel::collections::AggTierString(e.Scan.Tier);
  return out;
}

void shapeBlock(std::ostream& w, int64_t number, const dbrpc::QueryShapeStat& s) {
  // Aggregates without GROUP BY still yield groups rather than ads, so either field being set
  // changes the unit and replaces the projection line by a group line.
  const bool grouped = !s.GroupBy.empty() || !s.Aggregates.empty();
  const std::string_view unit = grouped ? "groups" : "rows";
  w << fmt::format("\n#{}  {} {}   count {}   total {}   mean {}   max {}   {} {}\n", number, s.Op, s.Table, s.Count,
                   fmtDur(s.Total.count()), fmtDur(mean(s)), fmtDur(s.Max.count()), unit, s.Rows);
  w << "    where: " << s.Shape << (s.Limited ? "   [with LIMIT]" : "") << "\n";
  if (!grouped) {
    w << "    " << projectionLine(s) << "\n";
  } else if (s.GroupBy.empty()) {
    w << "    group by: (none -- one row over the whole match)   aggregates: " << s.Aggregates << "\n";
  } else {
    w << "    group by: " << s.GroupBy << "   aggregates: " << s.Aggregates << "\n";
  }
  w << "    " << scanLine(s) << "\n";
  for (const auto& e : s.Exemplars) {
    w << "    slowest: " << fmtDur(e.Duration.count()) << "  " << unit << " " << e.Rows
      << (e.User.empty() ? "" : "  user " + e.User) << exemplarScan(e) << "  at " << timeOfDay(e.At) << "\n";
    // A constraint may hold line breaks and tabs from the query text; oneLine keeps it on the
    // single indented line that the layout expects.
    w << "      " << oneLine(e.Constraint) << "\n";
  }
}

void slow(Session& s, std::ostream& w, std::string_view rest) {
  auto args = splitWords(rest);
  size_t at = 0;
  // Only the first word can mean reset, in any letter case. A second "reset" is read as a table or
  // a count like any other word.
  const bool reset = at < args.size() && base::AsciiEqualFold(args[at], "reset");
  if (reset) ++at;
  std::string table;
  // The word is used up only if it names a known table. Otherwise it stays in place and is tried
  // as the count below, which is why the error message mentions both.
  if (at < args.size() && s.executor.tableExists(args[at])) table = std::string(args[at++]);
  int64_t n = 10;
  // With no word left, n keeps its default of 10. Words after the count are ignored.
  if (at < args.size() && (!parseCount(args[at], n) || n < 1)) {
    w << base::Quote(args[at]) << " is not a known table or a positive count\n";
    w << "usage: .slow [table] [n]   |   .slow reset [table]\n";
    return;
  }
  // The arguments have been checked by now, so a mistyped reset returns before any request that
  // clears statistics. An empty table stands for all tables.
  auto report = reset ? s.executor.ResetQueryStats(table) : s.executor.QueryStats(table);
  if (!report) {
    w << "error: " << report.error().message() << "\n";
    return;
  }
  showQueryStats(w, *report, table, n, std::chrono::system_clock::now());
  if (reset) w << "\nwindow cleared; aggregation restarts from now\n";
}

}  // namespace

std::string oneLine(std::string_view text) {
  std::string out;
  // A blank goes in front of each word except the first, so text holding only white space gives an
  // empty string.
  for (auto word : splitWords(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

void showQueryStats(std::ostream& w, const dbrpc::QueryStatsReport& r, std::string_view table, int64_t n,
                    std::chrono::system_clock::time_point now) {
  // With aggregation off, the other fields are not looked at, even if the report carries shapes.
  if (!r.Enabled) {
    w << "query aggregation is off on this daemon (VELMARDB_QUERY_STATS = false)\n";
    return;
  }
  w << fmt::format("query shapes ({}): {} quer{} aggregated over {}, {} shape(s) tracked\n",
                   table.empty() ? "all tables" : table, r.Recorded, r.Recorded == 1 ? "y" : "ies",
                   fmtDur(elapsed(r.Since, now)), r.Tracked);
  if (r.Evicted > 0)
    w << fmt::format("  {} shape(s) dropped to stay inside the cap (the cheapest go first)\n", r.Evicted);
  if (r.Shapes.empty()) {
    w << "  (no queries recorded yet)\n";
    return;
  }
  w << "  ordered by TOTAL time -- a cheap query run constantly outranks one slow outlier\n";
  if (!r.Exemplars) w << "  exemplars (the actual constraints and who ran them) need DAEMON authorization\n";
  const auto total = static_cast<int64_t>(r.Shapes.size());
  // n may exceed the number of shapes, and the loop stops at whichever limit comes first.
  // Numbering starts at 1 in the order received; nothing is sorted here.
  for (int64_t i = 0; i < total && i < n; ++i) shapeBlock(w, i + 1, r.Shapes[static_cast<size_t>(i)]);
  // The hint counts the shapes in this report, not Tracked: 12 shapes with n = 3 leave 9, and the
  // suggested command asks for 12.
  if (total > n) w << fmt::format("\n({} more shape(s); .slow {} {} to see them)\n", total - n, table, total);
  w << "\nreproduce a shape with the constraint from its exemplar: .explain <constraint>\n";
}

void cmdSlow(Session& s, std::ostream& w, std::string_view rest) { slow(s, w, rest); }

}  // namespace repl
