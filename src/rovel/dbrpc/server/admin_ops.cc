/*
 * Turns an action name and a list of string arguments into calls on one table, and their outcome
 * into reply text. A request enters at AdminOps::handle, which passes other operation codes on;
 * serveAdmin decodes it, checks the caller's level, resolves the table name and picks the
 * dispatcher for a mutable or an archive table. Each dispatcher compares the action with its names
 * in turn, lets schemaAction claim its own, and ends in the unknown-action refusal. The
 * maintenance options and lock come from the bound server, which is held weakly and replaced by
 * defaults when there is none.
 */
#include "rovel/dbrpc/server/admin_ops.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include "base/ascii.h"
#include "base/format.h"
#include "base/hex.h"
#include "rovel/ast/ast.h"
#include "rovel/db/archive.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/server/db_catalog.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/server/txn_ops.h"

namespace rovel::dbrpc {
namespace {

// The largest count of seconds a nanosecond duration holds.
constexpr int64_t kMaxDurationSeconds = INT64_MAX / 1'000'000'000;

base::Result<std::string> fail(std::string text) { return std::unexpected(base::Error::New(std::move(text))); }

std::string changedWord(bool changed) { return changed ? " (changed)" : " (no change)"; }

// A positive integer when args is exactly one of them.
std::optional<int64_t> onePositive(const ArgList& args) {
  // Zero, a negative number, text and extra arguments all give the same empty result, so callers
  // fall back to a default instead of refusing: "analyze many" runs as plain "analyze".
  if (args.size() != 1) return std::nullopt;
  auto v = parseIntArg(args[0]);
  if (!v || *v < 1) return std::nullopt;
  return v;
}

// A finite decimal number with an optional sign, fraction and exponent.
std::optional<double> parseFinite(std::string_view s) {
  // from_chars takes a leading minus but no plus, so the sign is removed here and applied at the
  // end.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Without this check a second minus would reach from_chars, and "+-5" would be read as -5.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // from_chars stops at the first character it cannot use and also reads "inf" and "nan".
  // Comparing the end pointer refuses "5K", the error code refuses "1e400", and isfinite refuses
  // the two words.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return neg ? -v : v;
}

// The refusals for an action that needs at least one argument.
std::optional<std::string> needsAttrs(std::string_view action) {
  // Consulted only when the argument list is empty. An action not named here goes on with no
  // arguments; encrypt.set relies on that, since an empty list is how its attributes are cleared.
  if (action == "index.add.categorical" || action == "index.add.value" || action == "index.drop" ||
      action == "hot.add")
    return fmt::format("{} needs at least one attribute", action);
  if (action == "index.add.text")
    return std::string("index.add.text needs at least one attribute, or * for every string attribute");
  if (action == "index.drop.text") return std::string("index.drop.text needs the indexed attributes, or *");
  return std::nullopt;
}

// Both numbers go to RefreshHotSet as given; unlike in analyze, neither has a default.
struct hotRefreshArgs {
  int64_t sample = 0, topN = 0;
};
base::Result<hotRefreshArgs> parseHotRefresh(const ArgList& args) {
  if (args.size() != 2) return std::unexpected(base::Error::New("hot.refresh needs <sampleMax> <topN>"));
  auto s = parseIntArg(args[0]);
  auto n = parseIntArg(args[1]);
  if (!s || !n) return std::unexpected(base::Error::New("hot.refresh arguments must be integers"));
  return hotRefreshArgs{*s, *n};
}

// A missing, non-positive or unreadable count selects the default sample, so codec.retrain with
// "-3" still retrains.
int64_t retrainSample(const ArgList& args) { return onePositive(args).value_or(kAdminDefaultSample); }

// The archive's rotation clock, as its maintenance passes read it.
double rotationNow(const db::ArchiveTable& t) {
  // A clock installed on the table wins over the system time; both count seconds.
  return t.nowFn ? t.nowFn() : static_cast<double>(std::time(nullptr));
}

// What an archive's store reports after building every missing segment index.
struct reindexAllResult {
  // archiveReindexAll fills these by position. The fields share one type, so reordering them would
  // still compile and silently exchange the counts; failed and lacking are the two that the retry
  // hint prints.
  int64_t rebuilt = 0, rebuiltBytes = 0, failed = 0, lacking = 0, lackingBytes = 0;
};

// Brings every segment's index up to the definition: the in-memory ones and
// the sealed segments' sidecars, stale ones within the backfill horizon.
void archiveReindex(db::ArchiveTable& t) { t.archive().features().Reindex(); }
// The same, then every sealed segment that lacks part of the definition,
// whatever the horizon.
reindexAllResult archiveReindexAll(db::ArchiveTable& t) {
  const collections::IndexBackfillResult r = t.archive().store().ReindexAll();
  return {r.Rebuilt, r.RebuiltBytes, r.Failed, r.PendingSegments, r.PendingBytes};
}
// Every segment is resealed with the current codec and hot set; the records
// the archive held when it began.
int64_t archiveRewrite(db::ArchiveTable& t) { return t.archive().store().Rewrite().value_or(0); }
// Time travel over a mutable table: its window and checkpoint period.
base::Result<std::string> timeTravelEnable(db::DB& t, const ArgList& args) {
  if (args.empty()) return fail("timetravel.enable needs <maxDistanceSeconds> [checkpointSeconds]");
  auto dist = parseIntArg(args[0]);
  // A distance the duration cannot hold would wrap into a wrong window.
  if (!dist || *dist < 1 || *dist > kMaxDurationSeconds)
    return fail("timetravel.enable: bad maxDistanceSeconds " + base::Quote(args[0]));
  // Zero stands for an omitted checkpoint and is passed on as such, which leaves the period to the
  // table.
  int64_t checkpoint = 0;
  if (args.size() > 1) {
    auto c = parseIntArg(args[1]);
    if (!c || *c < 0 || *c > kMaxDurationSeconds)
      return fail("timetravel.enable: bad checkpointSeconds " + base::Quote(args[1]));
    checkpoint = *c;
  }
  t.SetTimeTravel(std::chrono::seconds(*dist), std::chrono::seconds(checkpoint));
  // The settings are read back because the table may fill in what was left out: "3600" alone
  // answers with window 1h0m0s and checkpoint 1m0s.
  const auto tt = t.TimeTravel();
  return fmt::format("time travel enabled: window {}, checkpoint {}", base::FormatDuration(tt.MaxDistance),
                     base::FormatDuration(tt.Checkpoint));
}

// The reply holds the key itself in lowercase hex, so it must not be copied into a log line or an
// error text. A missing or empty key gets the same refusal as a table without encryption.
base::Result<std::string> backupKey(db::DB& t) {
  if (t.EncryptedAtRest()) {
    if (auto k = t.BackupKey(); k && !k->empty()) return base::HexLower(*k);
  }
  return fail("encryption at rest is not enabled");
}

// Shared by both table kinds, hence the auto parameter. The arguments replace the whole list, and
// a refusal by the table is returned unchanged. The names in the reply come from the table, so
// "Secret" is answered as "secret".
base::Result<std::string> encryptSet(auto& t, const ArgList& args) {
  VELMAR_TRY(t.SetEncryptedAttrs(args));
  return "encrypted attributes: " + joinNames(t.EncryptedAttrNames());
}

std::string dbAnalyze(db::DB& t, const ArgList& args, const db::MaintainOptions& opts, std::mutex& maintainMu) {
  // The pass works on its own copy of the options. Retraining is turned off whatever the server is
  // set to, because codec.retrain is the action for it, and a single positive argument overrides
  // the hot set size.
  db::MaintainOptions o = opts;
  o.Retrain = false;
  if (o.SampleMax < 1) o.SampleMax = kAdminDefaultSample;
  if (o.HotTopN < 1) o.HotTopN = kAdminDefaultTopN;
  if (auto n = onePositive(args)) o.HotTopN = *n;
  {
    // Reindex stays under the same lock as Maintain, so a pass that takes this lock cannot run
    // between the two.
    std::lock_guard l(maintainMu);
    t.Maintain(o);
    t.Reindex();
  }
  return fmt::format("analyzed: hot set = {} attribute(s)", t.HotAttrs().size());
}

// Refreshes the hot set, then tunes the indexes, then reindexes. The reindex must come last: it is
// the step that builds what the tuning has just added to the definition.
std::string archiveAnalyze(db::ArchiveTable& t, const ArgList& args, const db::MaintainOptions& opts) {
  int64_t topN = opts.HotTopN < 1 ? kAdminDefaultTopN : opts.HotTopN;
  if (auto n = onePositive(args)) topN = *n;
  const int64_t sample = opts.SampleMax < 1 ? kAdminDefaultSample : opts.SampleMax;
  const int64_t count = t.RefreshHotSet(sample, topN);
  std::string suffix;
  // A minimum demand below 1 skips tuning, so the index set stays as the administrator left it.
  // The sample size chosen above serves both the hot set and the tuning.
  if (opts.ArchiveIndexMinDemand >= 1) {
    db::AutoTuneOptions tune;
    tune.SampleMax = sample;
    tune.MinDemand = opts.ArchiveIndexMinDemand;
    tune.Reindex = true;
    const db::AutoTuneResult r = t.AutoTune(tune);
    if (r.Changed) {
      std::vector<std::string> changes;
      for (const auto& c : r.Changes) changes.push_back(fmt::format("{} {} index on {}", c.Action, c.Kind, c.Attr));
      suffix = ", " + joinNames(changes);
    }
  }
  archiveReindex(t);
  return fmt::format(
      "analyzed: hot set = {} attribute(s), applied to new records (older ones as segments merge){} (reindexed "
      "selectivity statistics)",
      count, suffix);
}

// Reports the segments rebuilt, and adds the retry hint just when some still lack an index. The
// failures are named inside that hint and not on their own.
std::string reindexAllReply(db::ArchiveTable& t) {
  const reindexAllResult r = archiveReindexAll(t);
  std::string out = fmt::format(
      "reindexed; {} segment(s) beyond the backfill horizon rebuilt to cover every indexed attribute", r.rebuilt);
  if (r.lacking > 0)
    out += fmt::format("; {} segment(s) still lack one ({} failed to rebuild) -- retry with index.reindex", r.lacking,
                       r.failed);
  return out;
}

}  // namespace

// Builds a new policy from defaults instead of editing the current one, so a limit that is not
// given ends up unset.
base::Result<collections::Retention> parseRetentionArgs(const ArgList& args) {
  // The file's fail() yields a string result, which does not fit this return type; a bare
  // unexpected value does.
  auto refuse = [](std::string text) { return std::unexpected(base::Error::New(std::move(text))); };
  if (args.size() < 2) return refuse("retention.set needs <maxSegments> <maxBytes> [maxAgeAttr maxAgeSeconds]");
  collections::Retention r;
  auto segs = parseIntArg(args[0]);
  if (!segs || *segs < 0) return refuse("maxSegments must be a non-negative integer, got " + base::Quote(args[0]));
  r.MaxSegments = *segs;
  auto bytes = parseByteSize(args[1]);
  if (!bytes) return std::unexpected(base::Error::Wrap("maxBytes", bytes.error()));
  r.MaxBytes = *bytes;
  // Three arguments mean an attribute without its age. From four on, the third and fourth form the
  // pair and further ones are ignored.
  if (args.size() == 3) return refuse("maxAgeAttr given without maxAgeSeconds");
  if (args.size() >= 4) {
    r.MaxAgeAttr = args[2];
    // Fractions and exponents are accepted. "1e10" is a finite number, but 1e10 * 1e9 = 1e19
    // nanoseconds is past the 2^63 limit (about 9.22e18), so it is refused.
    auto age = parseFinite(args[3]);
    // The age is kept in nanoseconds: one that cannot be held is refused
    // rather than wrapped.
    if (!age || *age < 0 || *age * 1e9 >= 9223372036854775808.0)
      return refuse("maxAgeSeconds must be a non-negative number, got " + base::Quote(args[3]));
    // 90.5 seconds become 90,500,000,000 ns. The cast drops any part below one nanosecond.
    r.MaxAge = collections::Duration(static_cast<int64_t>(*age * 1e9));
  }
  return r;
}

// Cuts off a known unit, reads the rest as a decimal number and multiplies. "1.5 MB" becomes "1.5"
// and then 1.5 * 1,000,000 = 1,500,000.
base::Result<int64_t> parseByteSize(std::string_view text) {
  struct unit {
    std::string_view suffix;
    int64_t mult;
  };
  // No suffix here is the tail of another, so the order does not matter. Single letters and a
  // plain "B" are absent: "5K" and "100B" keep their letters and then fail as numbers.
  static constexpr unit kUnits[] = {
      {"KiB", 1ll << 10},    {"MiB", 1ll << 20},     {"GiB", 1ll << 30},         {"TiB", 1ll << 40},
      {"KB", 1'000},         {"MB", 1'000'000},      {"GB", 1'000'000'000},      {"TB", 1'000'000'000'000},
  };
  std::string_view s = base::TrimSpace(text);
  int64_t mult = 1;
  for (const auto& u : kUnits) {
    // The suffix must be shorter than the text. Otherwise "MB" alone would shrink to an empty
    // string, and the refusal would quote nothing instead of "MB".
    if (u.suffix.size() < s.size() && base::AsciiEqualFold(s.substr(s.size() - u.suffix.size()), u.suffix)) {
      s = base::TrimSpace(s.substr(0, s.size() - u.suffix.size()));
      mult = u.mult;
      break;
    }
  }
  auto v = parseFinite(s);
  // The product is a double, so sizes above 2^53 may be rounded. 9223372036854775807 rounds up to
  // 2^63 and is refused by the check below.
  const double bytes = v ? *v * static_cast<double>(mult) : 0;
  // A size past the signed 64-bit range has no byte count to truncate to.
  if (!v || *v < 0 || bytes >= 9223372036854775808.0)
    return std::unexpected(base::Error::New("invalid size " + base::Quote(s)));
  // Truncates toward zero, so "0.9" is 0 bytes.
  return static_cast<int64_t>(bytes);
}

std::string retentionSummary(const collections::Retention& r) {
  // This wording is used when each limit is unset, including those the summary has no part for. A
  // policy with just TargetBytes therefore gives an empty summary and is not called unbounded.
  if (r.MaxSegments == 0 && r.MaxBytes == 0 && r.MaxAgeAttr.empty() && r.MaxAge.count() == 0 &&
      r.MinAgeAttr.empty() && r.MinAge.count() == 0 && r.EvictByAttr.empty() && r.TargetBytes == 0)
    return "unbounded (keep everything)";
  std::vector<std::string> parts;
  if (r.MaxSegments > 0) parts.push_back(fmt::format("maxSegments={}", r.MaxSegments));
  if (r.MaxBytes > 0) parts.push_back(fmt::format("maxBytes={}", r.MaxBytes));
  // An age of zero adds no part even though its attribute is set, so "0 0 A 0" is summarised as an
  // empty string.
  if (!r.MaxAgeAttr.empty() && r.MaxAge.count() > 0) {
    std::string age;
    ast::AppendRealG(age, static_cast<double>(r.MaxAge.count()) / 1e9);
    parts.push_back(fmt::format("maxAge={}s on {}", age, r.MaxAgeAttr));
  }
  return joinNames(parts);
}

// The named attributes whose sampled values are mostly strings: a value
// index keeps numbers only, so their equality needs a categorical index.
std::string stringValuedNote(const db::DB& t, const ArgList& value) {
  // Without value attributes there is nothing to report, and the table is not sampled.
  if (value.empty()) return {};
  auto [profiles, sampled] = t.AttrTypeProfiles(1000);
  std::vector<std::string> strings;
  for (const auto& name : value) {
    for (const auto& p : profiles) {
      if (!base::AsciiEqualFold(p.Name, name)) continue;
      const auto cls = p.ValueClasses();
      const auto str = cls.find("string");
      // Integers and reals count together, and strings must outnumber them. Two records whose
      // Owner is a string give 2 > 0 and a note; a tie gives none.
      std::int64_t nums = 0;
      for (const char* k : {"int", "real"})
        if (auto it = cls.find(k); it != cls.end()) nums += it->second;
      if (str != cls.end() && str->second > nums) strings.push_back(name);
    }
  }
  if (strings.empty()) return {};
  return fmt::format("; {} hold(s) strings, which a value index (numbers only) does not serve: for their equality "
                     "create a categorical index (CREATE CATEGORICAL INDEX ON <table> ({}))",
                     joinNames(strings), joinNames(strings));
}

std::string addIndex(db::DB& t, std::string_view prefix, const ArgList& categorical, const ArgList& value) {
  // The note is added even when nothing changed, because repeating the request on a string
  // attribute is just as unhelpful to its equality queries.
  if (!t.AddIndex(categorical, value)) return std::string(prefix) + " (no change)" + stringValuedNote(t, value);
  t.Reindex();
  return std::string(prefix) + " (changed; reindexed existing ads)" + stringValuedNote(t, value);
}

// Call this after the reindex. Before it, segments that merely await their rebuild would be
// counted as stale and reported as failed.
std::string archiveIndexMsg(db::ArchiveTable& t, std::string text) {
  const int64_t stale = t.StaleIndexSegments().first;
  if (stale == 0) return text;
  return fmt::format("{}; {} segment(s) failed to rebuild and keep the previous index set -- retry with index.reindex",
                     text, stale);
}

base::Result<std::string> admin(db::DB& t, std::string_view action, const ArgList& args, const authz& a,
                                const db::MaintainOptions& opts, std::mutex& maintainMu) {
  // serveAdmin has made the same check; repeating it covers callers that come here directly. It
  // precedes the argument checks, so a caller without the level is told about the level first.
  VELMAR_TRY(a.authorizeAdmin(action));
  if (args.empty()) {
    if (auto refusal = needsAttrs(action)) return fail(*refusal);
  }
  const std::string list = joinNames(args);
  if (action == "index.add.categorical") return addIndex(t, "categorical index on " + list, args, {});
  if (action == "index.add.value") return addIndex(t, "value index on " + list, {}, args);
  if (action == "index.drop") {
    // Index changes in this function follow one pattern: the table reports whether its definition
    // changed, and the rebuild is spent only if it did.
    const bool changed = t.DropIndex(args);
    if (changed) t.Reindex();
    return "dropped index on " + list + changedWord(changed);
  }
  if (action == "index.add.text") {
    VELMAR_ASSIGN_OR_RETURN(bool changed, t.AddTextIndex(args));
    if (!changed) return "text index on " + list + " (no change)";
    t.Reindex();
    return "text index on " + list + " (changed; reindexed existing ads)";
  }
  if (action == "index.drop.text") {
    const bool changed = t.DropTextIndex(args);
    if (changed) t.Reindex();
    return "dropped text index on " + list + changedWord(changed);
  }
  if (action == "index.reindex") {
    t.Reindex();
    return std::string("reindexed");
  }
  if (action == "hot.add") return "hot attributes: " + joinNames(t.AddHotAttrs(args));
  if (action == "hot.refresh") {
    VELMAR_ASSIGN_OR_RETURN(hotRefreshArgs h, parseHotRefresh(args));
    return fmt::format("refreshed hot set: {} attribute(s)", t.RefreshHotSet(h.sample, h.topN));
  }
  if (action == "analyze") return dbAnalyze(t, args, opts, maintainMu);
  if (action == "compact") return fmt::format("compacted {} shard(s)", t.Compact());
  if (action == "rewrite") {
    auto n = t.Rewrite();
    if (!n) return std::unexpected(base::Error::Wrap("rewrite", n.error()));
    return fmt::format("rewrote {} ad(s) with the current hot set and compacted", *n);
  }
  if (action == "codec.retrain") {
    auto dict = t.RetrainDict(retrainSample(args));
    if (!dict) return std::unexpected(base::Error::Wrap("retrain", dict.error()));
    return fmt::format("retrained ZSTD dictionary ({} bytes) and recompressed existing ads", *dict);
  }
  // An empty result means that the action is not a schema action, and the comparison goes on
  // below.
  if (auto s = schemaTableOf(t); auto rep = schemaAction(*s, action, args, opts.HotTopN)) return std::move(*rep);
  if (action == "timetravel.enable") return timeTravelEnable(t, args);
  if (action == "timetravel.disable") {
    // Zero durations turn the feature off. They cannot come from timetravel.enable, which refuses
    // a distance below 1.
    t.SetTimeTravel(db::Duration::zero(), db::Duration::zero());
    return std::string("time travel disabled");
  }
  if (action == "truncate") {
    t.Truncate();
    return std::string("database truncated");
  }
  if (action == "encrypt.set") return encryptSet(t, args);
  if (action == "backup.key") return backupKey(t);
  // Archive actions: a mutable table keeps every live record until it is
  // deleted, so it has no retention to apply.
  if (action == "rotate" || action == "retention.set")
    return fail(std::string(action) + " applies to archive tables only; this table keeps every live record");
  return fail("unknown admin action " + base::Quote(action));
}

base::Result<std::string> archiveAdmin(db::ArchiveTable& t, std::string_view action, const ArgList& args,
                                       const db::MaintainOptions& opts) {
  if (args.empty()) {
    if (auto refusal = needsAttrs(action)) return fail(*refusal);
  }
  const std::string list = joinNames(args);
  // Both kinds share one call, which takes the categorical and the value attributes as separate
  // lists; the unused list is empty.
  if (action == "index.add.categorical" || action == "index.add.value") {
    const bool cat = action == "index.add.categorical";
    const bool changed = cat ? t.AddIndex(args, {}) : t.AddIndex({}, args);
    // Built now, and written into the sealed segments' sidecars, so that the
    // index answers at once and still after a restart.
    if (changed) archiveReindex(t);
    return archiveIndexMsg(t, (cat ? "categorical index on " : "value index on ") + list + changedWord(changed));
  }
  if (action == "index.drop") {
    const bool changed = t.DropIndex(args);
    if (changed) archiveReindex(t);
    return archiveIndexMsg(t, "dropped index on " + list + changedWord(changed));
  }
  if (action == "index.add.text") {
    VELMAR_ASSIGN_OR_RETURN(bool changed, t.AddTextIndex(args));
    if (changed) archiveReindex(t);
    return archiveIndexMsg(t, "text index on " + list + changedWord(changed));
  }
  if (action == "index.drop.text") {
    const bool changed = t.DropTextIndex(args);
    if (changed) archiveReindex(t);
    return archiveIndexMsg(t, "dropped text index on " + list + changedWord(changed));
  }
  // Goes further than the rebuild after an index change: it also covers sealed segments past the
  // backfill horizon.
  if (action == "index.reindex") return reindexAllReply(t);
  if (action == "hot.add")
    return "hot attributes (new records; older ones as segments merge): " + joinNames(t.AddHotAttrs(args));
  if (action == "hot.refresh") {
    VELMAR_ASSIGN_OR_RETURN(hotRefreshArgs h, parseHotRefresh(args));
    return fmt::format(
        "refreshed hot set: {} attribute(s), applied to records appended from now on; sealed segments keep theirs "
        "until a merge folds them together",
        t.RefreshHotSet(h.sample, h.topN));
  }
  if (action == "analyze") return archiveAnalyze(t, args, opts);
  if (action == "rewrite") return fmt::format("rewrote {} record(s) with the current hot set", archiveRewrite(t));
  if (action == "codec.retrain") {
    auto bytes = t.RetrainDict(retrainSample(args));
    if (!bytes) return std::unexpected(base::Error::Wrap("retrain", bytes.error()));
    return fmt::format("retrained ZSTD dictionary ({} bytes) and recompressed the archive", *bytes);
  }
  if (auto s = schemaTableOf(t); auto rep = schemaAction(*s, action, args, opts.HotTopN)) return std::move(*rep);
  if (action == "retention.set") {
    VELMAR_ASSIGN_OR_RETURN(collections::Retention r, parseRetentionArgs(args));
    if (auto st = t.SetRetention(r); !st) return std::unexpected(base::Error::Wrap("retention.set", st.error()));
    // Summarises the policy as parsed, after the table has accepted it.
    return "retention: " + retentionSummary(r);
  }
  if (action == "rotate") {
    auto dropped = t.Rotate(rotationNow(t));
    if (!dropped) return std::unexpected(base::Error::Wrap("rotate", dropped.error()));
    return fmt::format("rotated: dropped {} segment(s)", *dropped);
  }
  if (action == "truncate") {
    t.Truncate();
    return std::string("archive truncated");
  }
  if (action == "encrypt.set") return encryptSet(t, args);
  // Named so that the caller learns why it is refused; the time travel actions and backup.key get
  // the general refusal below.
  if (action == "compact")
    return fail("compact applies to mutable tables only; an archive merges its segments in maintenance");
  return fail("unknown archive admin action " + base::Quote(action));
}

// next_ is never null after construction, which the forwarding overrides depend on as they use it
// unchecked.
AdminOps::AdminOps(std::shared_ptr<Catalog> cat, std::shared_ptr<Operations> next)
    : cat_(std::move(cat)), next_(next ? std::move(next) : std::make_shared<Operations>()) {}

// The server owns its operations by shared pointer, so a shared pointer back to it would form a
// cycle that keeps both alive. Hence the weak one.
void AdminOps::Bind(const std::shared_ptr<Server>& server) {
  std::lock_guard l(bindMu_);
  server_ = server;
}

std::string AdminOps::handle(Request& r) {
  if (r.code != static_cast<uint8_t>(op::Admin)) return next_->handle(r);
  return serveAdmin(r);
}

std::string AdminOps::serveAdmin(Request& r) {
  reader& p = r.payload;
  // The payload holds table, action, argument count and then the arguments. The first three reads
  // are checked together, before the count is used.
  std::string table = p.str();
  std::string action = p.str();
  const uint32_t n = p.u32();
  if (p.failed() || n > kMaxAdminArgs) return resp(r.id, kStatusBadRequest);
  ArgList args;
  // The reservation follows the bytes that are left as well as the count: with 1024 arguments
  // announced and 40 bytes remaining, it is 10 places.
  args.reserve(std::min<size_t>(n, p.remaining() / 4));
  for (uint32_t i = 0; i < n && !p.failed(); ++i) args.push_back(p.str());
  // A payload with fewer arguments than announced is refused here, before a table is touched.
  if (p.failed()) return resp(r.id, kStatusBadRequest);

  // Precedes the table lookup, so a caller without the level gets the same refusal whether or not
  // the table exists.
  const authz a{r.privileged, r.administrator};
  if (auto st = a.authorizeAdmin(action); !st) return respErr(r.id, st.error().message());

  std::shared_ptr<Server> server;
  {
    // The lock covers just the copy. The local shared pointer then keeps the server, and with it
    // the mutex that maintainMu refers to, alive until the action is done.
    std::lock_guard l(bindMu_);
    server = server_.lock();
  }
  const std::shared_ptr<const db::MaintainOptions> opts =
      server ? server->maintainOptions() : std::make_shared<const db::MaintainOptions>();
  std::mutex& maintainMu = server ? server->maintainMutex() : ownMaintainMu_;

  // Stays the answer when the name resolves to nothing, or to a table that is not of the expected
  // class.
  base::Result<std::string> reply = std::unexpected(base::Error::New("no such table: " + table));
  const tableRef ref = resolveTable(*cat_, table);
  if (ref.kind == TableKind::Table) {
    if (auto* t = dynamic_cast<DBTable*>(ref.db.get())) {
      // An index change made by an analyze pass is logged as a periodic
      // pass logs it.
      db::MaintainOptions copy = *opts;
      copy.OnAutoTune = [table](const db::AutoTuneResult& r) { logAutoTune(table, "table", r); };
      reply = admin(*t->db, action, args, a, copy, maintainMu);
    }
  } else if (ref.kind == TableKind::Archive) {
    if (auto* t = dynamic_cast<DBArchive*>(ref.archive.get())) {
      const db::MaintainOptions copy = *opts;
      reply = archiveAdmin(*t->archive, action, args, copy);
    }
  }
  if (!reply) return respErr(r.id, reply.error().message());
  std::string f = resp(r.id, kStatusOK);
  putStr(f, *reply);
  return f;
}

}  // namespace rovel::dbrpc
