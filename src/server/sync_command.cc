/*
 * Carries out control requests on tables that a writer inside the daemon owns, and explains who
 * owns a table and how to release it. A request record enters through handle, act picks the method
 * by action name, and reply turns the result into a record. Truncate, rotate and retention first
 * pass ownedBy, which refuses a table with no owner or one owned by identities. The controller
 * works through its dependencies, several of which are optional hooks tested before use. The last
 * functions build the same request on the client's side and send it.
 */
#include "server/sync_command.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/ast/ast.h"
#include "rovel/db/catalog.h"
#include "rovel/record.h"
#include "server/control_record.h"
#include "server/settings.h"

namespace server {

namespace {

bool has(const std::vector<std::string>& owners, std::string_view owner) {
  for (const auto& o : owners) {
    if (o == owner) return true;
  }
  return false;
}

// The configuration key that names a table's identities: jobs gives VELMARDB_TABLE_JOBS_OWNER.
std::string ownerKey(const std::string& table) { return "VELMARDB_TABLE_" + base::AsciiUpper(table) + "_OWNER"; }

// An empty list prints as "?", so that a message such as "jobs: ?" shows that the names are not
// known here.
std::string joinOr(const std::vector<std::string>& names, std::string_view sep) {
  if (names.empty()) return "?";
  return fmt::format("{}", fmt::join(names, sep));
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string> splitWhite(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    // After trailing white space j equals i, and no empty word is added.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// An optional sign and the decimal digits leading word; nullopt when there
// are none or the number leaves the 64-bit range.
std::optional<std::int64_t> leadingInt(std::string_view word) {
  // Text after the digits is ignored, so "12abc" gives 12, while "abc" and a lone "-" give
  // nullopt.
  std::size_t n = 0;
  bool neg = false;
  if (n < word.size() && (word[n] == '+' || word[n] == '-')) neg = word[n++] == '-';
  const std::size_t digits = n;
  std::uint64_t v = 0;
  for (; n < word.size() && word[n] >= '0' && word[n] <= '9'; ++n) {
    // The digits are gathered without their sign in 64 unsigned bits. 18446744073709551616
    // overflows here; 9223372036854775808 still fits and is judged by the signed limits below.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<unsigned>(word[n] - '0'), &v)) {
      return std::nullopt;
    }
  }
  if (n == digits) return std::nullopt;
  if (neg) {
    // The negative side reaches one further: for -9223372036854775808 v is exactly the signed
    // maximum plus one and passes.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    // The subtraction wraps in unsigned arithmetic and the cast then yields the negative value.
    // Casting first and negating afterwards would overflow for the lowest number.
    return static_cast<std::int64_t>(0 - v);
  }
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The real number leading word; nullopt when there is none.
std::optional<double> leadingReal(std::string_view word) {
  // from_chars accepts a leading minus but no plus, so a single plus is dropped first. Without the
  // look at the next character "+-5" would be read as -5.
  if (word.starts_with('+') && !word.substr(1).starts_with('-') && !word.substr(1).starts_with('+')) {
    word.remove_prefix(1);
  }
  double v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v, std::chars_format::general);
  if (end == word.data()) return std::nullopt;
  // A value too large for a double still leads the word; it is refused as out of range below.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::string realG(double v) {
  std::string s;
  rovel::ast::AppendRealG(s, v);
  return s;
}

// A client tells the outcomes apart by Ok: true comes with a Note, false with an Error. A refusal
// is thus an ordinary record and not a failed exchange.
std::shared_ptr<rovel::Rovel> reply(const base::Result<std::string>& r) {
  auto out = rovel::Rovel::New();
  if (r) {
    out->InsertAttrBool("Ok", true);
    out->InsertAttrString("Note", *r);
  } else {
    out->InsertAttrBool("Ok", false);
    out->InsertAttrString("Error", r.error().message());
  }
  return out;
}

base::Error refuse(std::string message) { return base::Error::New(std::move(message)); }

}  // namespace

// Trims each part, skips blank ones and adds a full stop where none is: "a b", "" and "c." become
// "a b. c.". Callers can therefore pass a hint that may be empty without testing it.
std::string joinSentences(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& raw : parts) {
    std::string_view p = base::TrimSpace(raw);
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
    if (!p.ends_with('.')) out += '.';
  }
  return out;
}

base::Result<rovel::collections::Retention> parseRetention(std::string_view args) {
  const auto words = splitWhite(args);
  // Three words are refused as well, because an age attribute means nothing without its limit.
  if (words.size() != 2 && words.size() != 4) {
    return std::unexpected(refuse("retention.set needs <maxSegments> <maxBytes> [maxAgeAttr maxAgeSeconds]"));
  }
  rovel::collections::Retention r;
  auto segs = leadingInt(words[0]);
  if (!segs || *segs < 0) {
    return std::unexpected(
        refuse(fmt::format("maxSegments must be a non-negative integer, got {}", base::Quote(words[0]))));
  }
  r.MaxSegments = *segs;
  auto bytes = parseByteCount(words[1]);
  if (!bytes) return std::unexpected(base::Error::Wrap("maxBytes", bytes.error()));
  // The retention holds a signed count; a larger one would read back negative.
  if (*bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(refuse(fmt::format("maxBytes: too large: {}", words[1])));
  }
  r.MaxBytes = static_cast<std::int64_t>(*bytes);
  // With two words MaxAgeAttr stays empty, which retentionSet takes to mean that there is no age
  // limit to report.
  if (words.size() == 4) {
    r.MaxAgeAttr = words[2];
    auto age = leadingReal(words[3]);
    // Not-a-number and infinity are no age; a negative one makes no sense.
    if (!age || !std::isfinite(*age) || *age < 0) {
      return std::unexpected(
          refuse(fmt::format("maxAgeSeconds must be a non-negative number, got {}", base::Quote(words[3]))));
    }
    // The longest span in whole seconds that 64 bits of nanoseconds hold.
    constexpr double kMaxSeconds = 9223372036.0;
    // This has to come before the conversion below, since casting a double beyond the 64-bit range
    // is undefined. 9223372036 s makes 9223372036000000000 ns, just under the limit; 9223372037 s
    // would pass it.
    if (*age > kMaxSeconds) {
      return std::unexpected(
          refuse(fmt::format("maxAgeSeconds must be at most 9223372036, got {}", base::Quote(words[3]))));
    }
    // Fractions of a second are kept: 3600.5 becomes 3600500000000 ns.
    r.MaxAge = rovel::collections::Duration(static_cast<std::int64_t>(*age * 1e9));
  }
  return r;
}

// Builds one phrase for each owner and joins them with "and". The owner names compared here must
// equal those the writers register under. A name that matches none is printed as it is, and the
// hint methods then have no advice for it.
std::string syncController::describe(const std::string& table, const std::vector<std::string>& owners) const {
  std::vector<std::string> phrases;
  for (const auto& o : owners) {
    if (o == "identity") {
      phrases.push_back(fmt::format("the identities {} names ({})", ownerKey(table),
                                    joinOr(d_.owners.Identities(table), ", ")));
    } else if (o == "federation") {
      phrases.emplace_back(
          "the federation hub (replicated from its spokes; VELMARDB_FEDERATE_JOBQD_CONSTRAINT / "
          "VELMARDB_FEDERATE_SPOKES)");
    } else if (o == "replication") {
      std::vector<std::string> sources;
      // The hook is optional; without it the list stays empty and prints as "?".
      if (d_.replicationSourcesFor) sources = d_.replicationSourcesFor(table);
      phrases.push_back(fmt::format("replication (VELMARDB_REPLICATE_SOURCES: {})", joinOr(sources, ", ")));
    } else if (o == "jobqd-sync") {
      phrases.emplace_back("jobqd sync (mirrored from the jobqd's job_queue.log / history files)");
    } else if (o == "history-import") {
      std::vector<std::string> jobs;
      if (d_.importJobsFor) jobs = d_.importJobsFor(table);
      phrases.push_back(fmt::format("history import (VELMARDB_HISTORY_IMPORT jobs: {})", joinOr(jobs, ", ")));
    } else {
      phrases.push_back(o);
    }
  }
  return fmt::format("table {} is maintained by {}", base::Quote(table), fmt::join(phrases, " and "));
}

// Steps for several owners are merged into one sentence, so velmar_reconfig is named once, after
// all of them. Jobqd sync has no step, and a table it alone owns gets an empty hint.
std::string syncController::releaseHint(const std::string& table, const std::vector<std::string>& owners) const {
  std::vector<std::string> steps;
  if (has(owners, "identity")) steps.push_back("unset " + ownerKey(table));
  if (has(owners, "replication")) {
    steps.emplace_back(
        "remove its source from VELMARDB_REPLICATE_SOURCES (and delete <db dir>/tolvansync/<source>.cursor to "
        "replicate it again from the start)");
  }
  if (has(owners, "history-import")) {
    steps.emplace_back(
        "remove its job from VELMARDB_HISTORY_IMPORT (and delete $(LOG)/history-import-<job>.cursors.json to import "
        "it again from the start)");
  }
  std::string hint;
  if (!steps.empty()) {
    hint = fmt::format("To modify it, first {}, then velmar_reconfig; the table is then an ordinary table.",
                       fmt::join(steps, " and "));
  }
  // Federation stays out of the steps because its text offers two separate ways and already names
  // velmar_reconfig. hint may still be empty here, and joinSentences then drops it.
  if (has(owners, "federation")) {
    hint = joinSentences(
        {hint,
         "To remove one access point's rows, use `.retire <jobqd>` (its archive rows age out with retention); to stop "
         "federating, remove VELMARDB_FEDERATE_JOBQD_CONSTRAINT and VELMARDB_FEDERATE_SPOKES and velmar_reconfig"});
  }
  return hint;
}

// Says what a client can do in place of a direct write. Jobqd sync decides the text whenever it is
// among the owners, and the release steps of the others are then not given.
std::string syncController::insteadHint(const std::string& table, const std::vector<std::string>& owners) const {
  if (has(owners, "jobqd-sync")) {
    return "Use `.resync <jobs|history|epoch>` to rebuild it from the jobqd's files, or `.truncate`/`.rotate`/"
           "`.retention` (routed through jobqd sync); to write it yourself, use another table.";
  }
  // `.rotate` and `.retention` are not offered for a table owned by identities, because ownedBy
  // refuses both for it.
  return joinSentences({has(owners, "identity") ? "Only a client authenticated as one of those identities may modify it"
                                                : "`.rotate` and `.retention` still work (routed through the daemon)",
                        releaseHint(table, owners)});
}

// The verb appears only in the messages. On success the owners are handed back, so that a caller
// can choose by them without a second lookup.
base::Result<std::vector<std::string>> syncController::ownedBy(const std::string& table, std::string_view verb) const {
  if (table.empty()) return std::unexpected(refuse(fmt::format("{} requires a table", verb)));
  auto owners = d_.owners.Owners(table);
  if (owners.empty()) {
    return std::unexpected(refuse(
        fmt::format("table {} is not owned by a writer in this daemon; {} it directly", base::Quote(table), verb)));
  }
  // One identity among the owners is enough to refuse, whatever other writers share the table.
  if (has(owners, "identity")) {
    return std::unexpected(refuse(joinSentences(
        {describe(table, owners) + "; only a client authenticated as one of them may " + std::string(verb) +
             " it, with the admin action",
         releaseHint(table, owners)})));
  }
  return owners;
}

base::Result<std::string> syncController::resync(const std::string& target) const {
  if (target.empty()) {
    return std::unexpected(refuse("resync requires a target (jobs, history, epoch, or an exporter name)"));
  }
  // These three names always mean jobqd sync, so an exporter with one of them cannot be reached
  // through this action.
  if (target == "jobs" || target == "history" || target == "epoch") {
    // A missing jobqdRunning hook does not refuse the request; only one that is present and
    // answers false does.
    if (!d_.resyncJobqd || (d_.jobqdRunning && !d_.jobqdRunning())) {
      return std::unexpected(refuse("jobqd-sync is not configured on this daemon"));
    }
    VELMAR_TRY(d_.resyncJobqd(target));
  } else {
    if (!d_.resyncExporter) return std::unexpected(refuse("the exporter manager is not running on this daemon"));
    VELMAR_TRY(d_.resyncExporter(target));
  }
  return fmt::format("resync requested for {}", base::Quote(target));
}

// Goes ahead only when jobqd sync is an owner and its hook is set; every other owned table is
// refused with the way to release it.
base::Result<std::string> syncController::truncate(const std::string& table) const {
  VELMAR_ASSIGN_OR_RETURN(auto owners, ownedBy(table, "truncate"));
  if (has(owners, "jobqd-sync") && d_.truncateJobqd) {
    // The context hangs on the background one, so d_.deadline is the only limit on the call.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), d_.deadline);
    auto note = d_.truncateJobqd(ctx, table);
    cancel();
    return note;
  }
  return std::unexpected(refuse(joinSentences(
      {describe(table, owners) + "; truncating it here would leave it permanently missing those records",
       releaseHint(table, owners)})));
}

base::Result<std::string> syncController::rotate(const std::string& table) const {
  // Called for its refusals alone; the owners themselves are not needed here.
  VELMAR_TRY(ownedBy(table, "rotate"));
  rovel::db::ArchivePtr archive;
  // Without a catalog archive stays null, and the request ends in the same refusal as one for a
  // table that is no archive.
  if (d_.catalog != nullptr) archive = d_.catalog->ArchiveTable(table).first;
  if (!archive) {
    return std::unexpected(
        refuse(fmt::format("{} is not an archive table; rotate applies to archives", base::Quote(table))));
  }
  // Whole seconds since the epoch, rounded down, handed to the archive as the time to measure ages
  // against.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto dropped = archive->Rotate(static_cast<double>(now.count()));
  if (!dropped) return std::unexpected(base::Error::Wrap("rotate", dropped.error()));
  return fmt::format("rotated: dropped {} segment(s)", *dropped);
}

// Checks ownership first, then that the table is an archive, and only then reads the arguments, so
// a wrong table is reported before a wrong number. Nothing is changed until all three have passed.
base::Result<std::string> syncController::retentionSet(const std::string& table, const std::string& args) const {
  VELMAR_ASSIGN_OR_RETURN(auto owners, ownedBy(table, "retention.set"));
  rovel::db::ArchivePtr archive;
  if (d_.catalog != nullptr) archive = d_.catalog->ArchiveTable(table).first;
  if (!archive) {
    return std::unexpected(
        refuse(fmt::format("{} is not an archive table; retention applies to archives", base::Quote(table))));
  }
  VELMAR_ASSIGN_OR_RETURN(auto r, parseRetention(args));
  if (auto st = archive->SetRetention(r); !st) return std::unexpected(base::Error::Wrap("retention.set", st.error()));
  // The bracket stays open for the optional age. Without one the note reads like "retention set on
  // history (maxSegments=10 maxBytes=1000)".
  std::string note = fmt::format("retention set on {} (maxSegments={} maxBytes={}", table, r.MaxSegments, r.MaxBytes);
  if (!r.MaxAgeAttr.empty()) {
    note += fmt::format(" maxAge={}s on {}", realG(std::chrono::duration<double>(r.MaxAge).count()), r.MaxAgeAttr);
  }
  note += ")";
  // The new limits have been accepted by now, so this adds a caution to a success and does not
  // refuse.
  if (has(owners, "jobqd-sync")) {
    note +=
        "; note: jobqd sync re-applies its configured size cap (VELMARDB_ARCHIVE_MAX_BYTES and the per-table "
        "*_MAX_BYTES knobs) when the daemon restarts or a reconfigure changes them -- set it there to keep it";
  }
  return note;
}

// A table without an owner is a plain answer here, whereas ownedBy makes an error of it.
std::string syncController::ownerNote(const std::string& table) const {
  auto owners = d_.owners.Owners(table);
  if (owners.empty()) return fmt::format("table {} is not owned by a writer in this daemon", base::Quote(table));
  return joinSentences(
      {describe(table, owners) + "; clients may read and watch it but not modify it", insteadHint(table, owners)});
}

base::Result<std::string> syncController::retire(const std::string& name) const {
  if (name.empty()) return std::unexpected(refuse("retire requires a target (a federated jobqd name)"));
  if (!d_.retireFederated) return std::unexpected(refuse("this daemon is not a federation hub"));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), d_.deadline);
  auto st = d_.retireFederated(ctx, name);
  // Cancelled before the result is examined, because VELMAR_TRY may return early and would then
  // skip it.
  cancel();
  VELMAR_TRY(st);
  return fmt::format(
      "retired {}: its jobs/syncstatus/federation_sources rows are deleted; archive rows age out with retention. If "
      "it is still in the AP set it returns at the next discovery, replayed from scratch",
      base::Quote(name));
}

base::Result<std::string> syncController::act(const std::string& action, const std::string& target,
                                              const std::string& args) const {
  // An empty action means resync. Names must match exactly, case included, and only retention.set
  // looks at args.
  if (action.empty() || action == "resync") return resync(target);
  if (action == "truncate") return truncate(target);
  if (action == "rotate") return rotate(target);
  if (action == "retention.set") return retentionSet(target, args);
  if (action == "owner") return ownerNote(target);
  if (action == "retire") return retire(target);
  return std::unexpected(refuse(fmt::format(
      "unknown sync action {} (want resync, truncate, rotate, retention.set, owner, or retire)", base::Quote(action))));
}

std::shared_ptr<rovel::Rovel> syncController::handle(const rovel::Rovel& request) const {
  // An attribute that yields no string becomes "". A request with none of the three therefore ends
  // as a resync without a target and is refused with that message.
  return reply(act(request.EvaluateAttrString("Action").value_or(""), request.EvaluateAttrString("Target").value_or(""),
                   request.EvaluateAttrString("Args").value_or("")));
}

void registerSyncControl(tolvan::server::Server& server, syncDeps deps) {
  // The handler captures this pointer by value, which keeps the controller and its dependencies
  // alive for as long as the handler is registered.
  auto c = std::make_shared<const syncController>(std::move(deps));
  registerControlRecord(server, kSyncControlCommand, {"DAEMON"}, "sync control",
                        [c](const rovel::Rovel& request) { return c->handle(request); });
}

// Empty values are left out of the record. handle reads an absent attribute back as "", so both
// ends agree without sending them.
std::shared_ptr<rovel::Rovel> syncRequest(const std::string& action, const std::string& target,
                                          const std::string& args) {
  auto r = rovel::Rovel::New();
  if (!action.empty()) r->InsertAttrString("Action", action);
  if (!target.empty()) r->InsertAttrString("Target", target);
  if (!args.empty()) r->InsertAttrString("Args", args);
  return r;
}

base::Result<std::shared_ptr<rovel::Rovel>> askSync(const base::ContextPtr& ctx, const std::string& addr,
                                                    const tolvan::security::SecurityConfig& security,
                                                    const std::string& action, const std::string& target,
                                                    const std::string& args) {
  // The request is a temporary that lives until askControl returns, so the reference passed is
  // valid only during that call.
  return askControl(ctx, addr, kSyncControlCommand, security, *syncRequest(action, target, args));
}

}  // namespace server
