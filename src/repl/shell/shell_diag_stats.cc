// .stats and .explain: pure displays of one record fetched from the server.
// Nothing is printed before the record has arrived, so a failing fetch leaves
// only its error line.
#include <time.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"
#include "repl/exec/exec.h"
#include "repl/shell/shell_diag.h"
#include "repl/shell/shell_session.h"
#include "repl/parse/sql.h"
#include "rovel/collections/match/match_explain.h"
#include "rovel/dbrpc/server/diag.h"

namespace repl {

namespace {

namespace dbrpc = rovel::dbrpc;
namespace collections = rovel::collections;

// The server's figures are printed as received; sums and differences of them
// saturate instead of overflowing on a hostile or corrupt report.
int64_t addSat(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // limit applies.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
int64_t subSat(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // A difference overflows only when the signs differ. Taking away a negative b runs past the top,
  // and taking away a positive b runs past the bottom.
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    // The separator goes before each element except the first, so an empty list gives an empty
    // string and a single name stands alone.
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::string firstWord(std::string_view s) {
  size_t i = 0;
  // Text that starts with white space gives an empty word, so the caller has to trim first, as
  // explain() does.
  while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r' && s[i] != '\f' &&
         s[i] != '\v')
    i++;
  return std::string(s.substr(0, i));
}

// The time of a report (Unix nanoseconds) as 2024-05-01 13:04:05, in UTC:
// the decoded record keeps the instant, not the offset it was written with.
std::string reportTime(int64_t unixNanos) {
  int64_t secs = unixNanos / 1'000'000'000;
  // Division rounds toward zero, so a negative time with a fraction must step back one second. For
  // -1 ns the quotient is 0 and the step makes it -1, which prints as 1969-12-31 23:59:59.
  if (unixNanos % 1'000'000'000 < 0) secs--;
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  // gmtime_r returns null if it cannot represent the year; the other formatter then works from the
  // seconds directly.
  if (!gmtime_r(&t, &tm)) return base::FormatRFC3339(secs, 0);
  // tm_year counts from 1900. It is widened before the addition so that the sum cannot overflow an
  // int.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int64_t>(tm.tm_year) + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Durations in this file are in nanoseconds, so a millisecond is a million of them.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000 * kMs;
// Upper bounds of the latency buckets at positions 0 to 7; every later
// position counts durations above the last bound.
constexpr std::array<int64_t, 8> kBucketBounds = {100'000,  kMs,      10 * kMs, 100 * kMs,
                                                  kSec,     5 * kSec, 10 * kSec, 30 * kSec};
// A row earns its histogram line only above this maximum.
constexpr int64_t kHistAbove = 100 * kMs;

// Lists the filled buckets as bound and count. A 3 at position 1 and a 2 at position 8 become an
// entry for at most 1 ms with 3 and an entry for above 30 s with 2.
std::string histLine(const std::vector<int64_t>& buckets) {
  std::string out;
  for (size_t i = 0; i < buckets.size(); i++) {
    // Empty buckets are left out. If all are empty the result is an empty string, which
    // showOpStats takes as a sign to print no histogram line.
    if (buckets[i] == 0) continue;
    if (!out.empty()) out += ' ';
    if (i < kBucketBounds.size())
      out += "<=" + base::FormatDuration(kBucketBounds[i]);
    else
      out += ">" + base::FormatDuration(kBucketBounds.back());
    out += ":" + std::to_string(buckets[i]);
  }
  return out;
}

void showOpStats(std::ostream& w, const rovel::db::OpStats& o) {
  w << "operational timings (cumulative):\n";
  // The row refers to the field inside the report instead of copying it. The loop below depends on
  // this, because it recognizes the commit row by its address.
  struct Row {
    std::string_view label;
    const collections::OpStat& op;
  };
  const Row rows[] = {
      {"shard write wait", o.ShardWriteWait}, {"shard write hold", o.ShardWriteHold},
      {"segment alloc", o.SegmentAlloc},      {"commit (durability)", o.CommitSync},
      {"sync (msync)", o.Sync},               {"compact", o.Compact},
      {"retrain", o.Retrain},                 {"reindex", o.Reindex},
      {"index backfill", o.IndexBackfill},    {"snapshot lock", o.SnapshotLock},
  };
  for (const auto& [label, op] : rows) {
    // The commit row is dropped when no commit was timed. The other rows are printed even with a
    // count of zero, which keeps the table's shape steady.
    if (&op == &o.CommitSync && op.Count == 0) continue;
    // Testing for less than 1 covers zero as well as a negative count from a corrupt report,
    // including the division of the lowest value by -1, which would overflow.
    const int64_t mean = op.Count < 1 ? 0 : op.Nanos / op.Count;
    w << "  " << padChars(label, 17) << " n=" << padChars(std::to_string(op.Count), 8)
      << " total=" << padChars(fmtDur(op.Nanos), 11) << " mean=" << padChars(fmtDur(mean), 10)
      << " max=" << fmtDur(op.MaxNanos) << "\n";
    // The comparison is strict: a maximum of exactly 100 ms gets no histogram.
    if (op.MaxNanos > kHistAbove) {
      const std::string hist = histLine(op.Buckets);
      if (!hist.empty()) w << "  " << padChars("", 17) << " " << hist << "\n";
    }
  }
  // The ratio needs both counts. It divides syncs by commits, so 12 syncs for 5 commits print as
  // 2.4 msync(s) per commit.
  if (o.CommitSync.Count > 0 && o.Sync.Count > 0) {
    const double ratio = static_cast<double>(o.Sync.Count) / static_cast<double>(o.CommitSync.Count);
    w << "  " << padChars("durability ratio", 17)
      << fmt::format(" {:.1f} msync(s) per commit ({} syncs / {} commits)\n", ratio, o.Sync.Count,
                     o.CommitSync.Count);
  }
}

std::string heldSummary(const dbrpc::SchemaScanInfo& s) {
  const int64_t held = s.HeldSectionSegments;
  // The total is the segments with held bitmaps plus those that fall back to the scan. With 3 and
  // 1 the text starts with 3/4 and goes on to mention the 1 that falls back.
  const int64_t total = addSat(held, s.HeldScanSegments);
  // An empty string tells showStats to leave out the held line.
  if (total == 0) return "";
  std::string out = fmt::format("{}/{} converted segments carry held bitmaps", held, total);
  if (held > 0) out += " (" + humanBytes(s.HeldSectionBytes) + ")";
  if (s.HeldScanSegments > 0) {
    out += fmt::format("; {} fall back to the remnant scan (built {} so far", s.HeldScanSegments,
                       s.HeldScansBuilt);
    // The memory figure is added only after at least one scan has been built; before that the text
    // says just that 0 were built.
    if (s.HeldScansBuilt > 0) out += ", " + humanBytes(s.HeldScanBytes) + " in memory";
    out += ")";
  }
  return out;
}

void showStats(std::ostream& w, const dbrpc::Diagnostics& d) {
  const auto& st = d.Stats;
  w << "kind:       " << (d.Archive ? "append-only history archive" : "mutable table") << "\n";
  w << "ads:        " << st.Ads << "\n";
  w << "segments:   " << st.Segments << "\n";
  w << "arena:      " << humanBytes(st.ArenaBytes) << " (reserved)\n";
  w << "used:       " << humanBytes(st.UsedBytes) << "\n";
  // Live bytes are not taken from the report but derived as used minus dead, with saturation in
  // case the two figures contradict each other.
  w << "live:       " << humanBytes(subSat(st.UsedBytes, st.DeadBytes)) << "\n";
  w << "dead:       " << humanBytes(st.DeadBytes) << " ("
    << (d.Archive ? "reclaimed on next retrain/rewrite; rotation drops whole segments" : "reclaimable by compaction")
    << ")\n";
  const int64_t mapped = d.SidecarSizes.MappedBytes;
  if (mapped > 0) w << "sidecar:    " << humanBytes(mapped) << " (index; mmap-backed, evictable)\n";
  // Disk use counts the whole reserved arena, not just the used bytes, and adds the mapped index.
  // Without a sidecar it equals the arena line.
  w << "disk:       " << humanBytes(addSat(st.ArenaBytes, mapped)) << " (segments + index sidecars)\n";

  const auto& c = d.Codec;
  w << "codec:      " << c.Codec;
  // The codec line grows by optional parts and has no line break of its own yet; the "retrained"
  // line below begins with the one that ends it.
  if (c.DictBytes > 0) w << " (dict " << humanBytes(c.DictBytes) << ")";
  if (c.SampleRecords > 0) w << fmt::format(", {:.2f}x compression (sampled {} recs)", c.Ratio, c.SampleRecords);
  // A retrain time of zero stands for never and must not reach reportTime, which would print it as
  // 1970-01-01.
  w << "\nretrained:  " << (c.LastRetrain == 0 ? "never (compression not retrained this run)" : reportTime(c.LastRetrain))
    << "\n";
  if (c.Codec == "identity")
    w << "  (no compression configured; enable ZSTD or run .retrain to train a dictionary)\n";

  if (d.EncryptionEnabled) {
    w << "encrypted:  on";
    // Encryption can be on with no attributes listed; the line then ends after "on" instead of
    // showing an empty pair of brackets.
    if (!d.EncryptedAttrs.empty()) w << " (sealing " << join(d.EncryptedAttrs, ", ") << ")";
    w << "\n";
  } else {
    w << "encrypted:  off\n";
  }

  const auto& s = d.SchemaScan;
  if (s.Enabled) {
    w << fmt::format("columnar:   on — {}/{} sealed segments covered, {} schema fields\n", s.CoveredSegments,
                     s.SealedSegments, s.SchemaFields);
    // The backlog is what is sealed but not yet columnar: 10 sealed and 7 columnar leave 3. Zero
    // or a negative difference prints no backlog line.
    const int64_t backlog = subSat(s.SealedSegments, s.ColumnarSegments);
    // Zero columnar segments is tested first, because it may also mean that the server does not
    // report the figure. The text names both readings instead of claiming that the full number is
    // waiting.
    if (s.ColumnarSegments == 0 && s.SealedSegments > 0)
      w << fmt::format("  backlog:  none of {} sealed segments converted, or this server does not report it\n",
                       s.SealedSegments);
    else if (backlog > 0)
      w << fmt::format(
          "  backlog:  {} of {} sealed segments still row-native; expression-valued attributes read from records "
          "until converted\n",
          backlog, s.SealedSegments);
    // The summary is built once and printed only if it has content, so tables without held
    // segments show no empty label.
    if (const std::string held = heldSummary(s); !held.empty()) w << "  held:     " << held << "\n";
    if (!s.HotFields.empty())
      w << "  hot cols: " << join(s.HotFields, ", ") << " (COUNT(*) WHERE on these takes the columnar fast path)\n";
  } else {
    w << "columnar:   off (numeric COUNT(*) WHERE uses the row path; enabled by maintenance / .analyze)\n";
  }
  if (!d.ZoneAttrs.empty())
    w << "zone maps:  " << join(d.ZoneAttrs, ", ")
      << " (a range query skips segments whose [min,max] cannot match)\n";
  // Retention is dereferenced only after both tests: the table must be an archive and the report
  // must carry the setting.
  if (d.Archive && d.Retention) w << "retention:  " << retentionSummary(*d.Retention) << "\n";
  showOpStats(w, d.OpStats);
}

// Shared by both forms of .explain. total is the number of ads or resources that the candidate
// estimate is compared with.
void probeLine(std::ostream& w, const collections::ProbeExplain& p, int64_t total) {
  w << "  " << padChars(p.Attr, 20) << " " << padChars(p.Op, 4) << " " << padChars(p.Indexed ? "INDEX" : "scan", 6) << " ("
    << (p.Kind.empty() ? "not indexed" : p.Kind) << ")";
  // Without this flag the selectivity is not shown at all, so a missing estimate cannot be taken
  // for 0%. The value is a fraction: 0.25 prints as 25.0%.
  if (p.HasSelectivity)
    w << fmt::format("  est ~{:.1f}% (~{} of {})", 100 * p.Selectivity, p.EstCandidates, total);
  if (p.Coalesced) w << "  [merged with another bound on this attribute]";
  w << "\n";
}

constexpr std::string_view kMatchUsage = "usage: .explain MATCH KEY '<key>' IN <requests> TO <resources>\n";

void explainMatch(Session& s, std::ostream& w, std::string_view rest) {
  // rest still begins with the word MATCH, because the parser reads the whole text as one
  // statement.
  auto parsed = Parse(rest);
  if (!parsed) {
    w << "error: " << parsed.error().message() << "\n";
    return;
  }
  // st refers to the statement held by parsed, which therefore has to live until the last use of
  // st below.
  const Statement& st = **parsed;
  // The text may parse as another kind of statement; only a match statement has the fields that
  // are read from here on, so the rest get the usage line.
  if (st.Kind != StmtMatch) {
    w << kMatchUsage;
    return;
  }
  auto got = s.executor.MatchExplain(st);
  if (!got) {
    w << "error: " << got.error().message() << "\n";
    return;
  }
  const collections::MatchExplain& e = *got;
  w << "request:       " << st.Table << "\n";
  w << "resource:      " << st.MatchResource << "\n";
  // Without Requirements there is no predicate to show, and the line says instead that all
  // resources must be looked at.
  if (e.HasRequirements)
    w << "slot predicate: " << e.SlotPredicate << "\n";
  else
    w << "the request has no Requirements: every resource is a candidate (full scan)\n";
  w << "plan:          " << e.Plan << "\n";
  w << "index-usable:  " << e.IndexUsable << " of " << e.Probes.size() << " probe(s)\n";
  w << "parallelism:   " << e.Parallelism << " worker(s) over " << e.Shards << " shard(s)\n";
  w << "resources:     " << e.TotalResources << "\n";
  if (!e.Probes.empty()) {
    w << "probes (job Requirements over the slot):\n";
    for (const auto& p : e.Probes) probeLine(w, p, e.TotalResources);
  }
  if (!e.EvalOrder.empty()) {
    w << "evaluation order (index probes prune first, most-selective; then per-candidate re-checks):\n";
    for (const auto& c : e.EvalOrder) {
      // The first role that fits wins. A clause that is both probed and indexed is shown as PROBE,
      // and "re-check (indexed)" is left for an indexed clause that neither serves as a probe nor
      // comes from the resource side.
      const std::string_view role = c.Probed         ? "PROBE"
                                    : c.ResourceSide ? "filter"
                                    : c.Indexed      ? "re-check (indexed)"
                                                     : "re-check";
      w << "  " << padChars(role, 18) << " " << c.Text;
      if (c.HasSelectivity) w << fmt::format("  ~{:.1f}% true", 100 * c.TrueFrac);
      // The tag does not depend on the role chosen above, so a clause of the resource side that is
      // also probed still shows where it came from.
      if (c.ResourceSide) w << "  [WHERE TARGET]";
      w << "\n";
    }
  }
}

void explain(Session& s, std::ostream& w, std::string_view rest) {
  // Trimming comes first, so that blanks alone count as no argument and the first word below
  // starts at a real character.
  rest = base::TrimSpace(rest);
  if (rest.empty()) {
    w << "usage: .explain <Rovel constraint>\n       .explain MATCH KEY '<key>' IN <requests> TO <resources>\n";
    return;
  }
  // The whole first word is compared, in any letter case, so a constraint on an attribute such as
  // MatchCount is not taken for the MATCH form.
  if (base::AsciiEqualFold(firstWord(rest), "MATCH")) {
    explainMatch(s, w, rest);
    return;
  }
  // A plain constraint names no table, so it is explained against the session's current one.
  auto got = s.executor.Explain(s.currentTable, rest);
  if (!got) {
    w << "error: " << got.error().message() << "\n";
    return;
  }
  const dbrpc::QueryExplain& e = *got;
  w << "table:        " << s.currentTable << "\n";
  w << "plan:         " << e.Plan << "\n";
  w << "wire-native:  " << (e.Native ? "true" : "false") << "\n";
  w << "index-usable: " << e.IndexUsable << " of " << e.Probes.size() << " probe(s)\n";
  w << "parallelism:  " << e.Parallelism << " worker(s) over " << e.Shards << " shard(s)\n";
  w << "ads:          " << e.TotalAds << "\n";
  // Each segment is answered from the index, ruled out by it, or scanned for lack of one. With 6,
  // 3 and 1 the line reads "6 of 10 answer from the index".
  const int64_t segs = addSat(addSat(e.IndexSegments, e.IndexSkippedSegments), e.UnindexedSegments);
  // Without any segment figures both lines are left out, since the candidate estimate refers to
  // the indexed segments named just above it.
  if (segs > 0) {
    w << fmt::format(
        "segments:     {} of {} answer from the index, {} ruled out by it, {} unindexed (scanned in full)\n",
        e.IndexSegments, segs, e.IndexSkippedSegments, e.UnindexedSegments);
    w << "candidates:   ~" << e.EstCandidates << " record(s) from the indexed segments\n";
  }
  if (e.ZonePrunedSegments > 0)
    w << "zone maps:    " << e.ZonePrunedSegments << " segment(s) ruled out by their zone maps\n";
  // Only a positive estimate is printed, so a plan without one does not claim that no record is
  // visited.
  if (e.EstVisited > 0) w << "visited:      ~" << e.EstVisited << " record(s)\n";
  if (!e.Reason.empty()) w << "reason:       " << e.Reason << "\n";
  if (!e.Probes.empty()) {
    w << "probes:\n";
    for (const auto& p : e.Probes) probeLine(w, p, e.TotalAds);
  }
}

}  // namespace

void cmdStats(Session& s, std::ostream& w, std::string_view rest) {
  std::string_view table = base::TrimSpace(rest);
  // With no argument the current table is shown. showStats is passed on as a function instead of
  // being called here, because the record it prints has yet to be fetched.
  s.withBasicDiag(w, table.empty() ? std::string_view(s.currentTable) : table, showStats);
}

void cmdExplain(Session& s, std::ostream& w, std::string_view rest) { explain(s, w, rest); }

}  // namespace repl
