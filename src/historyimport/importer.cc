/*
 * Runs import cycles that copy history records from jobqds into an archive table. RunLoop paces
 * RunJob, which gets the jobqds from Disc and hands them one by one to importJobqd or
 * importEpochJobqd; these stream records from Src through a step callback that drops known ones
 * and passes the rest to appendOne. The closing order matters: skipped records are saved, the
 * table is flushed, and only then does the cursor move, so a failure on the way leaves the old
 * cursor for the next run.
 */
#include "historyimport/importer.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "oldad/oldad.h"
#include "plugins/runloop/log.h"
#include "rovel/collections/wire/format.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/record.h"
#include "velmarkit/collector/collector.h"
#include "velmarkit/history_query.h"

namespace historyimport {
namespace {

using plugins::Fields;

std::string str(std::int64_t v) { return std::to_string(v); }

// Zero and negative values count as absent, so an EnteredCurrentStatus of 0 makes historyEventTime
// fall back to CompletionDate.
std::optional<std::int64_t> positiveInt(const rovel::Rovel& r, std::string_view name) {
  auto v = r.EvaluateAttrInt(name);
  if (v && *v > 0) return v;
  return std::nullopt;
}

// A constraint that holds for the archived copy of an epoch record.
std::string epochIdentity(std::string_view jobqd, const rovel::Rovel& r, std::int64_t t) {
  std::string c = fmt::format("JobqdName == {} && EpochWriteDate == {}", base::Quote(jobqd), t);
  for (const char* name : {"ClusterId", "ProcId", "RunInstanceID"}) {
    if (auto v = r.EvaluateAttrInt(name)) {
      c += fmt::format(" && {} == {}", name, *v);
    } else {
      // An absent attribute is required to be absent in the archive too; leaving it out would let
      // the constraint match other records. With ClusterId 12, ProcId 0 and no RunInstanceID the
      // middle part reads " && ClusterId == 12 && ProcId == 0 && RunInstanceID is undefined".
      c += fmt::format(" && {} is undefined", name);
    }
  }
  if (auto t2 = r.EvaluateAttrString("EpochAdType")) {
    c += " && EpochAdType == " + base::Quote(*t2);
  } else {
    c += " && EpochAdType is undefined";
  }
  return c;
}

}  // namespace

std::string jobKey(const rovel::Rovel& r) {
  auto c = r.EvaluateAttrInt("ClusterId");
  auto p = r.EvaluateAttrInt("ProcId");
  // The empty key is the signal on which importJobqd passes over a record.
  if (!c || !p) return "";
  return fmt::format("{}.{}", *c, *p);
}

std::optional<std::int64_t> historyEventTime(const rovel::Rovel& r) {
  if (auto t = positiveInt(r, "EnteredCurrentStatus")) return t;
  return positiveInt(r, "CompletionDate");
}

std::optional<std::int64_t> epochEventTime(const rovel::Rovel& r) { return positiveInt(r, "EpochWriteDate"); }

void stamp(rovel::Rovel& r, std::string_view jobqd, std::optional<std::int64_t> eventTime, std::int64_t now) {
  r.InsertAttrString("JobqdName", std::string(jobqd));
  r.InsertAttr("EnteredHistoryTime", eventTime.value_or(now));
}

// Missing parts keep their place between the separators: job 1.0 of jobqd q, with neither
// RunInstanceID nor EpochAdType, gives "q#1.0#0#".
std::string epochKey(std::string_view jobqd, const rovel::Rovel& r) {
  return fmt::format("{}#{}#{}#{}", jobqd, jobKey(r), r.EvaluateAttrInt("RunInstanceID").value_or(0),
                     r.EvaluateAttrString("EpochAdType").value_or(""));
}

std::pair<std::int64_t, std::vector<std::string>> decodeEpochCursor(std::string_view text) {
  std::pair<std::int64_t, std::vector<std::string>> out{0, {}};
  if (text.empty()) return out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  // Text that is not a JSON object reads as time 0 without keys, the same as no cursor. A
  // job-history cursor such as "12.0" parses as a number and ends here.
  if (j.is_discarded() || !j.is_object()) return out;
  if (auto t = j.find("t"); t != j.end() && t->is_number_integer()) out.first = t->get<std::int64_t>();
  if (auto k = j.find("keys"); k != j.end() && k->is_array()) {
    for (const auto& e : *k) {
      if (e.is_string()) out.second.push_back(e.get<std::string>());
    }
  }
  return out;
}

std::string encodeEpochCursor(std::int64_t t, const std::vector<std::string>& keys) {
  // The ordered type keeps insertion order, giving {"t":100,"keys":["q#1.0#0#"]}; the plain json
  // type would sort "keys" before "t".
  nlohmann::ordered_json j;
  j["t"] = t;
  j["keys"] = nlohmann::ordered_json::array();
  for (const auto& k : keys) j["keys"].push_back(k);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- Discovery and source ----

base::Result<std::vector<JobqdRef>> CollectorDiscovery::Jobqds(const base::ContextPtr& ctx, std::string_view pool,
                                                               std::string_view constraint) {
  auto coll = velmarkit::collector::Collector::NewCollector(std::string(pool));
  auto ans = coll->QueryAdsWithProjection(ctx, "Jobqd", constraint, {"Name", "MyAddress", "JobqdIpAddr"});
  if (ans.Err) return std::unexpected(*ans.Err);
  std::vector<JobqdRef> out;
  for (const auto& ad : ans.Ads) {
    if (!ad) continue;
    JobqdRef ref;
    ref.Name = ad->EvaluateAttrString("Name").value_or("");
    ref.Address = ad->EvaluateAttrString("MyAddress").value_or("");
    if (ref.Address.empty()) ref.Address = ad->EvaluateAttrString("JobqdIpAddr").value_or("");
    // Both are needed later: the address for the query, and the name for the cursor's key and the
    // JobqdName stamp. An ad lacking either is left out and does not count as a failure.
    if (ref.Name.empty() || ref.Address.empty()) continue;
    out.push_back(std::move(ref));
  }
  return out;
}

base::Status JobqdHistorySource::History(const base::ContextPtr& ctx, const JobqdRef& jobqd,
                                         std::string_view constraint, std::string_view since, std::int64_t limit,
                                         const RecordFn& fn) {
  // A child context lets this call stop its own query without ending the caller's context. The
  // guard cancels it on every way out, including the early error returns.
  auto [qctx, cancel] = base::Context::WithCancel(ctx);
  struct cancelOnExit {
    base::CancelFunc f;
    ~cancelOnExit() { f(); }
  } guard{cancel};
  velmarkit::HistoryQueryOptions o;
  o.Source = HistorySource.empty() ? "HISTORY" : HistorySource;
  o.Projection = {"*"};
  o.Backwards = true;
  o.Since = std::string(since);
  // A limit of 0 or less goes out as -1; warnLimit likewise treats such a MaxPerCycle as no limit.
  o.Limit = limit > 0 ? limit : -1;
  o.ScanLimit = -1;
  velmarkit::StreamOptions so;
  so.BufferSize = BufferSize;
  so.WriteTimeout = WriteTimeout;
  auto h = velmarkit::Jobqd::NewJobqd(jobqd.Name, jobqd.Address);
  VELMAR_ASSIGN_OR_RETURN(auto q, h.QueryHistoryStream(qctx, constraint, &o, &so));
  velmarkit::HistoryAdResult r;
  // The caller's cancellation reaches the query through qctx. Next itself gets a background
  // context, so this loop and the drain below wait for what the stream delivers.
  while (q->Next(base::Context::Background(), r)) {
    if (r.Err) return std::unexpected(*r.Err);
    if (auto st = fn(r.Ad); !st) {
      // After fn refuses a record the query is cancelled and the stream read to its end. What
      // still arrives is dropped, errors included, so the caller gets fn's own status; importJobqd
      // relies on that to recognise ErrAlreadyArchived.
      cancel();
      while (q->Next(base::Context::Background(), r)) {
      }
      return st;
    }
  }
  return {};
}

// ---- The importer ----

plugins::Logger& Importer::log() {
  // One logger shared by all importers that have no Log of their own.
  static plugins::Logger fallback;
  return Log != nullptr ? *Log : fallback;
}

std::int64_t Importer::nowUnix() const {
  auto t = Now ? Now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

base::Status Importer::RunLoop(const base::ContextPtr& ctx, const Job& job) {
  const auto interval = std::chrono::seconds(job.Interval > 0 ? job.Interval : 300);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // The due time advances from the previous due time, not from the end of the cycle, so run time
    // does not add up as drift. With interval 300, a cycle from 0 to 40 waits 260 and the next
    // starts at 300. If that one lasts until 1000, its due time 600 has passed and is raised to
    // 1000, the next cycle starts at once, and the one after is due at 1300.
    next += interval;
    auto [stats, st] = RunJob(ctx, job);
    std::optional<base::Error> err;
    if (!st) err = st.error();
    // Of the errors a cycle can return, this one ends the loop here; others are logged and the
    // next cycle tries again. OnCycle is called in this branch too because the return bypasses the
    // call further down.
    if (err && base::Is(*err, rovel::dbrpc::ErrTableReadOnly)) {
      log().Log(plugins::Level::Error,
                "historyimport: target table is read-only (owned by another writer in the daemon); stopping",
                {{"job", job.Name}, {"table", job.Table}, {"err", err->message()}});
      if (OnCycle) OnCycle(stats, err);
      return st;
    }
    if (err) {
      log().Warn("historyimport: cycle failed", {{"job", job.Name}, {"err", err->message()}});
    } else {
      log().Info("historyimport: cycle complete",
                 {{"job", job.Name}, {"jobqds", str(stats.Jobqds)}, {"failures", str(stats.Failures)},
                  {"imported", str(stats.Imported)}, {"skipped_too_deep", str(stats.SkippedTooDeep)},
                  {"skipped_not_exact", str(stats.SkippedNotExact)}});
    }
    if (OnCycle) OnCycle(stats, err);
    // A cycle that overran its interval is followed at once by the next, and
    // at most one tick is owed.
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    // A true result means the context ended during the wait. A cycle that itself failed on the
    // context's end has by then been logged and passed to OnCycle like any other failure.
    if (ctx->WaitFor(next - now)) return std::unexpected(*ctx->Err());
  }
}

std::pair<Stats, base::Status> Importer::RunJob(const base::ContextPtr& ctx, const Job& job) {
  Stats stats;
  auto jobqds = Disc->Jobqds(ctx, job.Pool, job.JobqdConstraint);
  if (!jobqds) {
    return {stats, std::unexpected(base::Error::Wrap(fmt::format("discover jobqds in pool {}", base::Quote(job.Pool)),
                                                     jobqds.error()))};
  }
  for (const auto& jq : *jobqds) {
    if (auto err = ctx->Err()) return {stats, std::unexpected(*err)};
    result r = job.Source == kSourceEpoch ? importEpochJobqd(ctx, jq, job) : importJobqd(ctx, jq, job);
    // Counts are added before the error check, so a jobqd that fails midway still reports what it
    // appended. If the first of two jobqds fails after 5 records and the second imports 3, the
    // cycle returns Imported 8, Failures 1, Jobqds 1 and a status without error.
    stats.Imported += r.imported;
    stats.SkippedTooDeep += r.skipped.tooDeep;
    stats.SkippedNotExact += r.skipped.notExact;
    if (!r.err) {
      stats.Failures++;
      // All jobqds of a job write to the same table, so going on to the next would be pointless.
      // The wrapped error must still satisfy base::Is, since RunLoop tests for the same sentinel.
      if (base::Is(r.err.error(), rovel::dbrpc::ErrTableReadOnly)) {
        return {stats, std::unexpected(base::Error::Wrap(fmt::format("importing into {}", base::Quote(job.Table)),
                                                         r.err.error()))};
      }
      log().Warn("historyimport: jobqd import failed", {{"job", job.Name},
                                                        {"jobqd", jq.Name},
                                                        {"imported", str(r.imported)},
                                                        {"err", r.err.error().message()}});
      continue;
    }
    stats.Jobqds++;
  }
  return {stats, {}};
}

bool Importer::skipRefused(const Job& job, std::string_view jobqd, std::string_view key,
                           const std::shared_ptr<rovel::Rovel>& record, skips& tally, const base::Error& err) {
  const Fields fields{{"job", job.Name}, {"jobqd", std::string(jobqd)}, {"record", std::string(key)},
                      {"err", err.message()}};
  if (base::Is(err, rovel::wire::ErrValueTooDeep)) {
    tally.tooDeep++;
    log().Warn("historyimport: skipping record with a value that nests too deeply to store", fields);
    return true;
  }
  if (base::Is(err, oldad::ErrInexact)) {
    tally.notExact++;
    // The record was stamped before the append was tried, so the kept one already carries
    // JobqdName and EnteredHistoryTime.
    tally.keep.push_back(record);
    log().Warn("historyimport: skipping record with a value the archive append cannot carry exactly", fields);
    return true;
  }
  // Any other error stays an error: appendOne returns it and the jobqd's import ends there.
  return false;
}

base::Status Importer::saveSkipped(const Job& job, std::string_view jobqd, const skips& tally) {
  // Without a store the kept records are dropped when the run ends; the tally and the log still
  // show them.
  if (Skipped == nullptr || tally.keep.empty()) return {};
  if (auto st = Skipped->Save(job, jobqd, tally.keep); !st) {
    return std::unexpected(base::Error::Wrap(fmt::format("saving {} skipped record(s)", tally.keep.size()), st.error()));
  }
  return {};
}

void Importer::warnLimit(const Job& job, std::string_view jobqd, std::int64_t read) {
  // read counts every record delivered, including those skipped or already archived. With a limit
  // of 100, reading 99 is silent and reading 100 warns, even if the history happened to end there.
  if (job.MaxPerCycle <= 0 || read < job.MaxPerCycle) return;
  log().Warn("historyimport: read stopped at the per-cycle limit; older new records of this jobqd are not imported",
             {{"job", job.Name}, {"jobqd", std::string(jobqd)}, {"limit", str(job.MaxPerCycle)}});
}

base::Status Importer::appendOne(const base::ContextPtr& ctx, const Job& job, std::string_view jobqd,
                                 std::string_view key, const std::shared_ptr<rovel::Rovel>& rec,
                                 std::optional<std::int64_t> eventTime, bool& marked, result& res) {
  // The mark goes to disk before the first append of a run.
  if (!marked) {
    if (auto st = Cur->SetUnfinished(job.Name, jobqd, true); !st) {
      return std::unexpected(base::Error::Wrap("persist cursor", st.error()));
    }
    // The flag belongs to the caller and lasts for the whole run, so the cursor file is written
    // once and not per record. A resumed run starts with it true, as the mark is already stored.
    marked = true;
  }
  // Must come before the append: the archive lookups by constraint find a jobqd's records through
  // the JobqdName set here.
  stamp(*rec, jobqd, eventTime, nowUnix());
  if (auto st = W->Append(ctx, job.Table, *rec); !st) {
    if (!skipRefused(job, jobqd, key, rec, res.skipped, st.error())) {
      return std::unexpected(base::Error::Wrap("append", st.error()));
    }
    // A skipped record reports success so that the stream goes on, but it is not counted as
    // imported.
    return {};
  }
  res.imported++;
  return {};
}

Importer::result Importer::importJobqd(const base::ContextPtr& ctx, const JobqdRef& jq, const Job& job) {
  result res;
  const std::optional<std::string> cursor = Cur->Get(job.Name, jq.Name);
  // A mark left by a run cut short: read on past what the archive holds.
  const bool resume = Cur->Unfinished(job.Name, jq.Name);
  bool marked = resume;
  std::string newest;
  std::int64_t read = 0;
  // An archive that holds nothing of this jobqd needs no probe per record:
  // a probe reads the archive, and a first import would read it once per
  // record.
  bool probe = resume || !cursor;
  // With a cursor and no mark there is no probing, since the cursor bounds the scan. Otherwise a
  // single query decides: if the archive holds nothing of this jobqd, probing is off for the whole
  // run, even a resumed one.
  if (probe) {
    auto any = W->HasMatch(ctx, job.Table, "JobqdName == " + base::Quote(jq.Name));
    if (!any) {
      res.err = std::unexpected(base::Error::Wrap("dedup check", any.error()));
      return res;
    }
    probe = *any;
  }
  auto step = [&](const std::shared_ptr<rovel::Rovel>& rec) -> base::Status {
    read++;
    const std::string key = jobKey(*rec);
    if (key.empty()) return {};
    // The stream is newest first, so the first record with a key gives the next cursor. It is
    // taken before the archive check, so the cursor also moves when that record turns out to be
    // archived.
    if (newest.empty()) newest = key;
    if (probe) {
      std::string id = rec->EvaluateAttrString("GlobalJobId").value_or("");
      // A record without GlobalJobId is looked up as "<jobqd>#<job key>", for example "q#12.0".
      if (id.empty()) id = jq.Name + "#" + key;
      auto has = W->Has(ctx, job.Table, id);
      if (!has) return std::unexpected(base::Error::Wrap("dedup check", has.error()));
      if (*has) {
        // A run cut short may have stored 9.0 and 8.0 but not 7.0, so a resumed run passes over
        // the first two and goes on. Without a mark, the first archived record is taken to mean
        // that the older ones are there too, and the sentinel stops the stream.
        if (resume) return {};
        return std::unexpected(ErrAlreadyArchived);
      }
    }
    return appendOne(ctx, job, jq.Name, key, rec, historyEventTime(*rec), marked, res);
  };
  auto st = Src->History(ctx, jq, job.Constraint, cursor.value_or(""), job.MaxPerCycle, step);
  // Reaching archived records is the normal end of a first import. Any other error returns before
  // the cursor moves, leaving a mark in place for the next run to resume from.
  if (!st && !base::Is(st.error(), ErrAlreadyArchived)) {
    res.err = st;
    return res;
  }
  if (st) warnLimit(job, jq.Name, read);
  // Must precede the cursor's move: once that has passed these records, they are not asked for
  // again.
  if (auto saved = saveSkipped(job, jq.Name, res.skipped); !saved) {
    res.err = saved;
    return res;
  }
  // A run that marked itself calls Set even if the newest key is unchanged, because Set is what
  // clears the mark. With an unchanged key and no mark nothing is written.
  if (!newest.empty() && (newest != cursor.value_or("") || marked)) {
    // The flush comes first so that the stored cursor does not run ahead of the appended records;
    // if it fails, cursor and mark stay and the next run resumes.
    if (auto f = W->Flush(ctx, job.Table); !f) {
      res.err = std::unexpected(base::Error::Wrap("flush", f.error()));
      return res;
    }
    if (auto s = Cur->Set(job.Name, jq.Name, newest); !s) {
      res.err = std::unexpected(base::Error::Wrap("persist cursor", s.error()));
      return res;
    }
  } else if (marked) {
    // The read completed without a usable key, so there is nothing left to resume: the mark goes
    // and the cursor stays as it was.
    if (auto s = Cur->SetUnfinished(job.Name, jq.Name, false); !s) {
      res.err = std::unexpected(base::Error::Wrap("persist cursor", s.error()));
    }
  }
  return res;
}

Importer::result Importer::importEpochJobqd(const base::ContextPtr& ctx, const JobqdRef& jq, const Job& job) {
  result res;
  const auto [t0, k0list] = decodeEpochCursor(Cur->Get(job.Name, jq.Name).value_or(""));
  const std::set<std::string> k0(k0list.begin(), k0list.end());
  const bool resume = Cur->Unfinished(job.Name, jq.Name);
  bool marked = resume;
  // The bound is "<", so records written exactly at t0 are read again: more may have appeared at
  // that time since the last run. With t0 100 and key A stored, a stream of C at 101, then B and A
  // at 100, appends C and B, drops A as known, and leaves t1 101 with k1 holding C alone.
  const std::string since = t0 > 0 ? fmt::format("EpochWriteDate < {}", t0) : "";
  std::int64_t t1 = t0;
  std::set<std::string> k1;
  bool seen = false;
  std::int64_t read = 0;
  auto step = [&](const std::shared_ptr<rovel::Rovel>& rec) -> base::Status {
    read++;
    auto t = rec->EvaluateAttrInt("EpochWriteDate");
    if (!t) return {};
    const std::string key = epochKey(jq.Name, *rec);
    seen = true;
    if (*t > t1) {
      t1 = *t;
      k1 = {key};
    } else if (*t == t1) {
      k1.insert(key);
    }
    // This check has to follow the update of k1. If t1 stays at t0, the known keys must be in the
    // new cursor as well, or the next run would take those records for new.
    if (*t == t0 && k0.contains(key)) return {};
    // Only a resumed run asks the archive, once per remaining record; otherwise the cursor's time
    // and keys alone tell known records from new ones.
    if (resume) {
      auto has = W->HasMatch(ctx, job.Table, epochIdentity(jq.Name, *rec, *t));
      if (!has) return std::unexpected(base::Error::Wrap("dedup check", has.error()));
      if (*has) return {};
    }
    return appendOne(ctx, job, jq.Name, key, rec, epochEventTime(*rec), marked, res);
  };
  if (auto st = Src->History(ctx, jq, job.Constraint, since, job.MaxPerCycle, step); !st) {
    res.err = st;
    return res;
  }
  warnLimit(job, jq.Name, read);
  if (auto saved = saveSkipped(job, jq.Name, res.skipped); !saved) {
    res.err = saved;
    return res;
  }
  // Without a dated record k1 is empty, and storing it would wipe the keys remembered for t0. In
  // that case the cursor is left alone and at most the mark is cleared.
  if (seen) {
    if (auto f = W->Flush(ctx, job.Table); !f) {
      res.err = std::unexpected(base::Error::Wrap("flush", f.error()));
      return res;
    }
    if (auto s = Cur->Set(job.Name, jq.Name, encodeEpochCursor(t1, {k1.begin(), k1.end()})); !s) {
      res.err = std::unexpected(base::Error::Wrap("persist cursor", s.error()));
    }
  } else if (marked) {
    if (auto s = Cur->SetUnfinished(job.Name, jq.Name, false); !s) {
      res.err = std::unexpected(base::Error::Wrap("persist cursor", s.error()));
    }
  }
  return res;
}

}  // namespace historyimport
