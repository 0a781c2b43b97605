/*
 * Keeps grouped COUNT, SUM and AVG rows of a base table up to date as that table changes. A watch
 * thread turns each base record into a Contribution, remembers it by base key in contrib_, moves
 * the accumulators in groups_ by the difference and writes the changed groups to backing_. Views
 * with a time bucket also have a tick thread that moves old buckets from groups_ and backing_ into
 * an archive and raises watermark_, below which base rows are ignored; top-k and aggregate queries
 * read both places. mu_ guards this shared state. The order is make, initContinuous, start, then
 * stop or discard.
 */
#include "rovel/db/view.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/format.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/db/archive.h"
#include "rovel/db/json_fields.h"
#include "rovel/db/settings.h"
#include "rovel/db/watch.h"
#include "rovel/record.h"

namespace rovel::db {

namespace {

// Upper limit of 1 MiB (1,048,576 bytes) for reading a definition or state file back.
constexpr std::size_t kMaxViewFileBytes = 1 << 20;

std::optional<std::int64_t> parseInt64(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "12" gives 12, while "12x", "+5" and the empty text give
  // nullopt.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

// ---- view definition ----

base::Status ViewSpec::Validate() const {
  if (BaseTable.empty()) return std::unexpected(base::Error::New("view: base table is required"));
  if (Groups.empty())
    return std::unexpected(base::Error::New("view: at least one GROUP BY column is required"));
  for (const auto& g : Groups) {
    // Zero passes, as it marks a plain column; a positive width makes the column a time bucket.
    if (g.BucketWidth < 0)
      return std::unexpected(
          base::Errorf("view: time_bucket width must be positive, got {}", g.BucketWidth));
  }
  if (Metrics.empty())
    return std::unexpected(base::Error::New("view: at least one aggregate metric is required"));
  // addToGroup enforces this limit while the view runs, so zero would refuse the very first group.
  if (Cardinality <= 0)
    return std::unexpected(base::Error::New("view: a positive cardinality limit is required"));
  for (const auto& m : Metrics) {
    if (m.Func != "count" && m.Func != "sum" && m.Func != "avg")
      return std::unexpected(base::Errorf(
          "view: unsupported aggregate {} (only COUNT/SUM/AVG are maintainable)", base::Quote(m.Func)));
    // Only COUNT can work on whole rows; SUM and AVG need an attribute to evaluate.
    if (m.Func != "count" && m.Arg == "*")
      return std::unexpected(base::Errorf("view: {} requires an attribute argument, not *", m.Func));
  }
  return {};
}

bool ViewSpec::IsContinuous() const {
  return std::any_of(Groups.begin(), Groups.end(), [](const ViewGroupCol& g) { return g.BucketWidth > 0; });
}

std::string_view ViewStateText(ViewState s) {
  switch (s) {
    case ViewState::Building:
      return "building";
    case ViewState::Active:
      return "active";
    case ViewState::Stale:
      return "stale";
    case ViewState::Failed:
      return "failed";
  }
  return "unknown";
}

// ---- files ----

base::Result<std::string> encodeViewSpec(const ViewSpec& s) {
  using jsonfields::ojson;
  ojson j;
  j["baseTable"] = s.BaseTable;
  ojson groups = ojson::array();
  for (const auto& g : s.Groups) {
    ojson o;
    o["attr"] = g.Attr;
    o["alias"] = g.Alias;
    if (g.BucketWidth != 0) o["bucketWidth"] = g.BucketWidth;
    groups.push_back(std::move(o));
  }
  j["groups"] = std::move(groups);
  ojson metrics = ojson::array();
  for (const auto& m : s.Metrics) {
    ojson o;
    o["func"] = m.Func;
    o["arg"] = m.Arg;
    o["alias"] = m.Alias;
    metrics.push_back(std::move(o));
  }
  j["metrics"] = std::move(metrics);
  j["cardinality"] = s.Cardinality;
  j["selectText"] = s.SelectText;
  if (s.Grace != 0) j["grace"] = s.Grace;
  if (s.Retention != 0) j["retention"] = s.Retention;
  try {
    // dump throws on a string that is not valid UTF-8, which is why the definition's names and
    // texts are not checked one by one above.
    return j.dump(2);
  } catch (const nlohmann::json::exception&) {
    // The writer refuses what its reader could not give back unchanged.
    return std::unexpected(base::Error::New("view: a name or text of the definition is not valid UTF-8"));
  }
}

base::Result<ViewSpec> decodeViewSpec(std::string_view text) {
  using namespace jsonfields;
  auto bad = [](std::string what) { return std::unexpected(base::Error::New(std::move(what))); };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return bad(e.what());
  }
  if (!j.is_object()) return bad("not a JSON object");
  ViewSpec s;
  if (!getString(j, "baseTable", s.BaseTable) || !getInt(j, "cardinality", s.Cardinality) ||
      !getString(j, "selectText", s.SelectText) || !getInt(j, "grace", s.Grace) ||
      !getInt(j, "retention", s.Retention))
    return bad("a member has the wrong type");
  // A list that is missing or null is skipped and stays empty. Decoding checks only the shape of
  // the JSON, so such a definition gets through here and is refused by Validate.
  auto list = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  };
  if (const auto* gs = list("groups")) {
    if (!gs->is_array()) return bad("groups is not a list");
    for (const auto& o : *gs) {
      ViewGroupCol g;
      if (!o.is_object() || !getString(o, "attr", g.Attr) || !getString(o, "alias", g.Alias) ||
          !getInt(o, "bucketWidth", g.BucketWidth))
        return bad("a group column is malformed");
      s.Groups.push_back(std::move(g));
    }
  }
  if (const auto* ms = list("metrics")) {
    if (!ms->is_array()) return bad("metrics is not a list");
    for (const auto& o : *ms) {
      ViewMetric m;
      if (!o.is_object() || !getString(o, "func", m.Func) || !getString(o, "arg", m.Arg) ||
          !getString(o, "alias", m.Alias))
        return bad("a metric is malformed");
      s.Metrics.push_back(std::move(m));
    }
  }
  return s;
}

namespace {
std::string viewDir(const std::string& dir, const std::string& name) { return dir + "/views/" + name; }
}  // namespace

base::Status saveViewDef(base::Fs& fs, const std::string& dir, const std::string& name,
                         const ViewSpec& spec) {
  const std::string vdir = viewDir(dir, name);
  VELMAR_TRY(fs.MkdirAll(vdir, 0750));
  // Encoded before anything is written, so a definition that cannot be encoded leaves an existing
  // file as it was.
  VELMAR_ASSIGN_OR_RETURN(auto text, encodeViewSpec(spec));
  return writeAtomic(fs, vdir + "/" + std::string(kViewDefFile), text);
}

base::Result<ViewSpec> loadViewDef(base::Fs& fs, const std::string& dir, const std::string& name) {
  VELMAR_ASSIGN_OR_RETURN(
      auto text, base::ReadSmallFile(fs, viewDir(dir, name) + "/" + std::string(kViewDefFile),
                                     kMaxViewFileBytes));
  auto spec = decodeViewSpec(text);
  // A decoding error gets the view's name put in front; a read error is passed on as it came.
  if (!spec) return std::unexpected(base::Error::Wrap("view " + base::Quote(name), spec.error()));
  return spec;
}

base::Status saveViewState(base::Fs& fs, const std::string& directory, std::int64_t watermark) {
  nlohmann::ordered_json j;
  j["watermark"] = watermark;
  return writeAtomic(fs, directory + "/" + std::string(kViewStateFile), j.dump());
}

base::Result<std::int64_t> decodeViewState(std::string_view text) {
  std::int64_t wm = -1;
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object() || !jsonfields::getInt(j, "watermark", wm))
      return std::unexpected(base::Error::New("state.json: watermark is not an integer"));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Error::New(std::string("state.json: ") + e.what()));
  }
  return wm;
}

base::Result<std::int64_t> loadViewState(base::Fs& fs, const std::string& directory) {
  auto text = base::ReadSmallFile(fs, directory + "/" + std::string(kViewStateFile), kMaxViewFileBytes);
  if (!text) {
    // A missing file means nothing was sealed yet. The result -1 lies below bucket 0, so buckets
    // that start at 0 or later are all accepted. Other read errors are passed on, so that an
    // unreadable file is not taken for a new view.
    if (base::Is(text.error(), base::ErrNotFound)) return -1;
    return std::unexpected(text.error());
  }
  return decodeViewState(*text);
}

// ---- labels and keys ----

std::string viewLabel(const Value& v) {
  switch (v.Type()) {
    case ValueType::Undefined:
    case ValueType::Error:
      // Undefined and error values share the label of an empty string, so rows with any of the
      // three fall into one group.
      return "";
    case ValueType::String:
      return std::string(v.StringView());
    default:
      // true/false, decimal integers, shortest reals, display text of the rest.
      return ValueText(v);
  }
}

std::string viewGroupKey(const std::vector<std::string>& labels) {
  std::string key;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Labels are joined by a NUL byte, and NUL and \x01 inside a label are escaped, so different
    // label lists never give the same key. {"a", "b"} becomes a, NUL, b, while the single label a,
    // NUL, b becomes a, \x01, \x02, b. An empty label is written as \x01, \x03, so with at least
    // one label the key is not empty and does not begin with NUL.
    if (i > 0) key.push_back('\0');
    if (labels[i].empty()) {
      key.append("\x01\x03", 2);
      continue;
    }
    for (char c : labels[i]) {
      if (c == '\x01') {
        key.append("\x01\x01", 2);
      } else if (c == '\0') {
        key.append("\x01\x02", 2);
      } else {
        key.push_back(c);
      }
    }
  }
  return key;
}

// ---- the view ----

std::shared_ptr<View> View::make(std::shared_ptr<DB> backing, ViewSpec spec, base::Fs* fs) {
  std::shared_ptr<View> v(new View());
  v->backing_ = std::move(backing);
  v->fs_ = fs ? fs : &base::PosixFs();
  v->nowFn = [] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  for (std::size_t i = 0; i < spec.Groups.size(); ++i) {
    if (spec.Groups[i].BucketWidth > 0) {
      v->bucketIdx_ = static_cast<int>(i);
      v->bucketWidth_ = spec.Groups[i].BucketWidth;
      v->grace_ = spec.Grace;
      // Ticks come at half the bucket width, held between 1 and 300 seconds: a width of 60 ticks
      // every 30 seconds, 3600 gives 1800 and is cut to 300, and 1 gives 0 and is raised to 1.
      v->tickEvery = std::chrono::seconds(std::clamp<std::int64_t>(v->bucketWidth_ / 2, 1, 300));
      break;
    }
  }
  // Moved only now, because the loop above still reads spec.
  v->spec_ = std::move(spec);
  return v;
}

View::~View() { endTasks(); }

std::pair<ViewState, std::optional<base::Error>> View::State() const {
  // One lock covers both values, so the error returned belongs to the state returned.
  std::lock_guard l(mu_);
  return {state_, failErr_};
}

std::int64_t View::SeriesCount() const {
  std::lock_guard l(mu_);
  // Counts live groups only; sealed ones have left groups_ for the archive.
  return static_cast<std::int64_t>(groups_.size());
}

std::string View::Cursor() const {
  std::lock_guard l(mu_);
  return cursor_;
}

void View::markStale(base::Error why) {
  std::lock_guard l(mu_);
  state_ = ViewState::Stale;
  failErr_ = std::move(why);
}

void View::markFailed(base::Error why) {
  std::lock_guard l(mu_);
  state_ = ViewState::Failed;
  failErr_ = std::move(why);
}

// ---- contributions and groups ----

View::Contribution View::contributionOf(const Rovel& record) const {
  // Evaluates the group columns and the metric arguments of one base record without touching the
  // view's groups. The result is what addToGroup adds and what removeFromGroup later takes away,
  // so it has to be kept unchanged for as long as the record counts.
  Contribution c;
  c.labels.reserve(spec_.Groups.size());
  for (const auto& g : spec_.Groups) {
    Value v = record.EvaluateAttr(g.Attr);
    if (g.BucketWidth <= 0) {
      c.labels.push_back(viewLabel(v));
      continue;
    }
    auto start = bucketStart(v, g.BucketWidth);
    // A value that falls into no bucket makes the whole contribution invalid, and the record is
    // then counted in no group. In a plain column such a value would just get a label.
    if (!start) return Contribution{};
    c.labels.push_back(std::to_string(*start));
    c.bucketStart = *start;
  }
  c.inputs.reserve(spec_.Metrics.size());
  for (const auto& m : spec_.Metrics) {
    if (m.Func == "count" && m.Arg == "*") {
      c.inputs.push_back({true, 0});
      continue;
    }
    Value v = record.EvaluateAttr(m.Arg);
    if (v.IsUndefined() || v.IsError()) {
      c.inputs.push_back({false, 0});
    } else if (m.Func == "count") {
      // COUNT of an attribute needs only a defined value, whatever its type. SUM and AVG take
      // numbers and treat any other value as undefined.
      c.inputs.push_back({true, 0});
    } else if (v.IsNumber()) {
      c.inputs.push_back({true, v.IsInteger() ? static_cast<double>(v.intVal) : v.AsReal()});
    } else {
      c.inputs.push_back({false, 0});
    }
  }
  c.groupKey = viewGroupKey(c.labels);
  c.valid = true;
  return c;
}

namespace {

// NaN never equals, so a record holding one is applied again every time.
bool sameContribution(const View::Contribution& a, const View::Contribution& b) {
  // An invalid contribution equals nothing, not even another invalid one, so applyUpsert goes on
  // and removes what the record added before.
  if (!a.valid || !b.valid || a.groupKey != b.groupKey || a.inputs.size() != b.inputs.size())
    return false;
  for (std::size_t i = 0; i < a.inputs.size(); ++i) {
    if (a.inputs[i].defined != b.inputs[i].defined || !(a.inputs[i].val == b.inputs[i].val)) return false;
  }
  return true;
}

}  // namespace

base::Status View::addToGroup(const Contribution& c) {
  auto it = groups_.find(c.groupKey);
  if (it == groups_.end()) {
    // The limit is tested only when a new group is needed, so records of existing groups are
    // accepted even when the view is full. Sealed groups no longer count towards it.
    if (static_cast<std::int64_t>(groups_.size()) >= spec_.Cardinality)
      return std::unexpected(base::Errorf("view: cardinality limit {} exceeded", spec_.Cardinality));
    GroupAcc g;
    g.labels = c.labels;
    g.accs.resize(spec_.Metrics.size());
    it = groups_.emplace(c.groupKey, std::move(g)).first;
  }
  GroupAcc& g = it->second;
  g.members++;
  for (std::size_t i = 0; i < g.accs.size() && i < c.inputs.size(); ++i) {
    // rows counts every member and defN those with a usable input. Inputs 2, 4 and undefined give
    // rows 3, defN 2 and sum 6, from which groupRecord makes COUNT(*) 3, COUNT 2 and AVG 3.0.
    g.accs[i].rows++;
    if (c.inputs[i].defined) {
      g.accs[i].defN++;
      g.accs[i].sum += c.inputs[i].val;
    }
  }
  return {};
}

void View::removeFromGroup(const Contribution& c) {
  auto it = groups_.find(c.groupKey);
  if (it == groups_.end()) return;
  GroupAcc& g = it->second;
  g.members--;
  for (std::size_t i = 0; i < g.accs.size() && i < c.inputs.size(); ++i) {
    g.accs[i].rows--;
    if (c.inputs[i].defined) {
      g.accs[i].defN--;
      g.accs[i].sum -= c.inputs[i].val;
    }
  }
  // The group goes with its last member. This frees a place under the cardinality limit, drops any
  // rounding left in its sums, and makes the next render delete the row.
  if (g.members < 1) groups_.erase(it);
}

ast::RovelPtr View::groupRecord(const std::string& groupKey) const {
  auto it = groups_.find(groupKey);
  if (it == groups_.end()) return nullptr;
  const GroupAcc& g = it->second;
  auto r = Rovel::New();
  for (std::size_t i = 0; i < spec_.Groups.size() && i < g.labels.size(); ++i) {
    const auto& col = spec_.Groups[i];
    // The bucket label is turned back into an integer, so the stored column holds a number.
    // initContinuous relies on this when it looks for the newest sealed bucket in the archive.
    auto n = col.BucketWidth > 0 ? parseInt64(g.labels[i]) : std::nullopt;
    if (n) {
      r->InsertAttr(col.Alias, *n);
    } else {
      r->InsertAttrString(col.Alias, g.labels[i]);
    }
  }
  for (std::size_t i = 0; i < spec_.Metrics.size() && i < g.accs.size(); ++i) {
    const auto& m = spec_.Metrics[i];
    const MetricAcc& a = g.accs[i];
    if (m.Func == "avg") {
      // A group without a usable input shows an average of 0.0 rather than dividing by zero.
      r->InsertAttrFloat(m.Alias, a.defN > 0 ? a.sum / static_cast<double>(a.defN) : 0.0);
    } else if (m.Func == "sum") {
      r->InsertAttrFloat(m.Alias, a.sum);
    } else {
      r->InsertAttr(m.Alias, m.Arg == "*" ? a.rows : a.defN);
    }
  }
  return r->tree() ? r->tree() : r->AST();
}

void View::render(const std::string& groupKey) {
  // Writes the group's current row, or deletes the row when the group is gone. It has to run after
  // groups_ was changed.
  if (auto rec = groupRecord(groupKey)) {
    (void)backing_->Put(groupKey, std::move(rec));
  } else {
    (void)backing_->Delete(groupKey);
  }
}

base::Status View::applyUpsert(const std::string& key, const ast::RovelPtr& record) {
  auto rec = Rovel::NewView(record);
  Contribution nw = contributionOf(*rec);
  // The record's bucket is already sealed, so it is turned into an invalid contribution and
  // counted as late. With a watermark of 3600 a record of bucket 3600 is dropped and one of bucket
  // 7200 is taken.
  if (bucketWidth_ > 0 && nw.valid && watermark_ >= nw.bucketStart) {
    nw = Contribution{};
    lateDrops_++;
  }
  std::optional<Contribution> old;
  if (auto it = contrib_.find(key); it != contrib_.end()) {
    // An event that comes again, or a change to attributes the view does not use, ends here
    // without a write to backing_.
    if (sameContribution(it->second, nw)) return {};
    old = std::move(it->second);
    contrib_.erase(it);
    // The old contribution is taken out before the new one goes in. In a view that is full at 100
    // groups, a record that was alone in its group can then still move to a new one, because its
    // old group has just been erased.
    removeFromGroup(*old);
  }
  if (nw.valid) {
    if (auto st = addToGroup(nw); !st) {
      if (old) {
        // It fits again: its group was just made smaller or removed.
        (void)addToGroup(*old);
        contrib_[key] = std::move(*old);
      }
      return st;
    }
    contrib_[key] = nw;
  }
  // An invalid contribution has an empty group key, which differs from that of any valid one, so a
  // record that stops counting also gets its old group written again. When the group stays the
  // same, one render is enough.
  if (old && old->groupKey != nw.groupKey) render(old->groupKey);
  if (nw.valid) render(nw.groupKey);
  return {};
}

void View::applyDelete(const std::string& key) {
  auto it = contrib_.find(key);
  // Records that never counted, or whose bucket was sealed, have no contribution, so their delete
  // changes nothing.
  if (it == contrib_.end()) return;
  Contribution old = std::move(it->second);
  contrib_.erase(it);
  removeFromGroup(old);
  render(old.groupKey);
}

// ---- tasks ----

void View::report(std::optional<base::Error> err) {
  {
    std::lock_guard l(reportMu_);
    // Only the first report counts, as it is the one start waits for. Later calls, such as a
    // second Synced event or the end of the watch, do nothing.
    if (reported_) return;
    reported_ = true;
    firstReport_ = std::move(err);
  }
  reportCv_.notify_all();
}

void View::runTask(std::shared_ptr<DB> baseTable) {
  std::string resume;
  for (;;) {
    auto w = baseTable->WatchRedacted(ctx_, resume);
    if (!w) {
      report(w.error());
      return;
    }
    bool reopen = false;
    bool failed = false;
    (*w)([&](const WatchEvent& e) {
      if (ctx_->Done()) return false;
      // Held for the whole event, so readers and the tick thread never see contrib_ and groups_
      // half changed.
      std::unique_lock l(mu_);
      base::Status st;
      // The base table's bookkeeping records (a load's idempotency
      // markers) are no row of it.
      const bool system = !e.Key.empty() && e.Key.front() == '\0';
      if (system && (e.Kind == WatchKind::Upsert || e.Kind == WatchKind::Delete)) return true;
      switch (e.Kind) {
        case WatchKind::Upsert:
          if (e.Ad) st = applyUpsert(e.Key, e.Ad);
          break;
        case WatchKind::Delete:
          applyDelete(e.Key);
          break;
        case WatchKind::Reset:
          // Both maps and the backing table are emptied together, since what follows builds them
          // anew. The watermark stays: records of sealed buckets that arrive again are dropped as
          // late instead of being counted a second time beside the archive.
          contrib_.clear();
          groups_.clear();
          backing_->Truncate();
          break;
        case WatchKind::Synced:
          cursor_ = e.Cursor;
          // Only a view still being built becomes active here; one marked stale or failed keeps
          // its state.
          if (state_ == ViewState::Building) state_ = ViewState::Active;
          break;
        case WatchKind::Lagged:
          reopen = true;
          break;
        default:
          break;
      }
      if (!st) {
        state_ = ViewState::Failed;
        failErr_ = st.error();
        // Unlocked before reporting, so that the caller woken in start can take mu_ at once.
        l.unlock();
        report(st.error());
        failed = true;
        return false;
      }
      std::string cur = cursor_;
      l.unlock();
      if (e.Kind == WatchKind::Synced) report(std::nullopt);
      if (reopen) {
        // A lagged watch is opened again from the cursor of the last Synced event. It was copied
        // under the lock, as cursor_ must not be read without it.
        resume = std::move(cur);
        return false;
      }
      return true;
    });
    if (failed) return;
    if (reopen && !ctx_->Done()) continue;
    if (auto err = ctx_->Err()) {
      report(*err);
    } else {
      // The watch ended on its own (the base table closed or dropped): a build
      // that never caught up is no success.
      report(base::Error::New("view: the base table's watch ended before it caught up"));
    }
    return;
  }
}

base::Status View::start(std::shared_ptr<DB> baseTable) {
  // The context must exist before the threads do, since both use it. initContinuous has to be
  // finished by now as well: without its watermark, records of sealed buckets would be counted
  // again.
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
  runThread_ = std::thread([this, t = std::move(baseTable)]() mutable { runTask(std::move(t)); });
  std::optional<base::Error> first;
  {
    std::unique_lock l(reportMu_);
    // Blocks until the build has caught up, failed or ended. On an error the watch thread is still
    // to be joined, which endTasks does.
    reportCv_.wait(l, [&] { return reported_; });
    first = firstReport_;
  }
  if (first) return std::unexpected(*first);
  // Ticking starts only after the first catch-up, so the tick thread does not seal a bucket that
  // is still being filled by the build.
  if (tickEvery.count() > 0) tickThread_ = std::thread([this] { tickLoop(); });
  return {};
}

void View::tickLoop() {
  if (tickEvery.count() <= 0) return;
  while (!ctx_->WaitFor(tickEvery)) {
    std::lock_guard l(mu_);
    sealLocked(nowFn());
  }
}

void View::endTasks() {
  // Cancels first, or the joins could wait forever. Must not be called with mu_ held, because both
  // threads take it. The joinable tests let the destructor call this again after stop or discard.
  if (cancel_) cancel_();
  if (runThread_.joinable()) runThread_.join();
  if (tickThread_.joinable()) tickThread_.join();
}

void View::stop() {
  // stop and discard share stopOnce_, so whichever comes first decides whether the tables are
  // closed or removed, and the other does nothing. The threads end before that, so no event
  // reaches a table that is already closed.
  std::call_once(stopOnce_, [this] {
    endTasks();
    (void)backing_->Close();
    if (auto [a, ok] = SealedArchive(); ok) (void)a->Close();
  });
}

void View::discard() {
  std::call_once(stopOnce_, [this] {
    endTasks();
    (void)backing_->Drop();
    if (auto [a, ok] = SealedArchive(); ok) (void)a->Discard();
  });
}

// ---- continuous views ----

base::Status View::initContinuous(const std::string& directory) {
  // A view without a time bucket, or without a directory, gets no archive, and sealLocked then
  // returns at once.
  if (bucketIdx_ < 0 || directory.empty()) return {};
  VELMAR_TRY(fs_->MkdirAll(directory, 0755));
  VELMAR_ASSIGN_OR_RETURN(std::int64_t wm, loadViewState(*fs_, directory));
  const std::string& alias = spec_.Groups[static_cast<std::size_t>(bucketIdx_)].Alias;
  ArchiveConfig cfg;
  cfg.ZoneAttrs = {alias};
  if (spec_.Retention > 0) {
    cfg.Retention.MaxAgeAttr = alias;
    cfg.Retention.MaxAge = durationFromSeconds(static_cast<double>(spec_.Retention));
  }
  VELMAR_ASSIGN_OR_RETURN(auto archive, openArchiveTable(directory + "/archive", std::nullopt, cfg, fs_));
  // A seal whose state.json write was lost (a crash between the append and
  // the save, or a failed write) left its buckets in the archive: they are
  // sealed already, whatever the file says.
  auto rows = archive->QueryProject("true", {alias});
  if (!rows) {
    (void)archive->Close();
    return std::unexpected(rows.error());
  }
  (*rows)([&](const std::vector<Value>& row) {
    // The newest archived bucket wins over an older file: with 3600 in state.json and a row of
    // bucket 7200 in the archive, the watermark becomes 7200.
    if (!row.empty() && row[0].IsInteger()) wm = std::max(wm, row[0].intVal);
    return true;
  });
  std::lock_guard l(mu_);
  watermark_ = wm;
  stateDir_ = directory;
  archive_ = std::move(archive);
  return {};
}

void View::Seal(std::int64_t now) {
  std::lock_guard l(mu_);
  sealLocked(now);
}

void View::sealLocked(std::int64_t now) {
  if (!archive_) return;
  std::int64_t cutoff = 0;
  // A bucket is sealed once its end plus the grace time has passed. With now 10000, width 3600 and
  // grace 600 the cutoff is 5800: bucket 3600 is sealed and bucket 7200 stays live. If the
  // subtraction overflows, nothing is sealed.
  if (__builtin_sub_overflow(now, bucketWidth_, &cutoff) ||
      __builtin_sub_overflow(cutoff, grace_, &cutoff))
    return;
  const auto idx = static_cast<std::size_t>(bucketIdx_);
  // Holds copies of the keys, because the loop below erases from groups_. Sorting by start sends
  // the oldest buckets to the archive first.
  std::vector<std::pair<std::int64_t, std::string>> aged;
  for (const auto& [key, g] : groups_) {
    if (idx >= g.labels.size()) continue;
    auto start = parseInt64(g.labels[idx]);
    if (start && *start <= cutoff) aged.emplace_back(*start, key);
  }
  std::sort(aged.begin(), aged.end());
  bool changed = false;
  for (const auto& [start, key] : aged) {
    auto rec = groupRecord(key);
    if (!rec || !archive_->Append(rec)) continue;  // stays live; the next tick tries again
    groups_.erase(key);
    (void)backing_->Delete(key);
    if (start > watermark_) {
      watermark_ = start;
      changed = true;
    }
  }
  if (!changed) return;
  // Contributions of sealed buckets are forgotten, so a later delete of such a base record finds
  // nothing to take away and the archived row stands.
  std::erase_if(contrib_, [&](const auto& kv) { return kv.second.bucketStart <= watermark_; });
  if (spec_.Retention > 0) (void)archive_->Rotate(static_cast<double>(now));
  // A lost write is made good at the next open from the archive itself.
  if (!stateDir_.empty()) (void)saveViewState(*fs_, stateDir_, watermark_);
}

std::pair<std::shared_ptr<ArchiveTable>, bool> View::SealedArchive() const {
  std::lock_guard l(mu_);
  // Hands out a shared pointer, so the archive object stays alive for a caller that goes on using
  // it after the lock is released.
  return {archive_, archive_ != nullptr};
}

std::int64_t View::LateDrops() const {
  std::lock_guard l(mu_);
  return lateDrops_;
}

std::int64_t View::Watermark() const {
  std::lock_guard l(mu_);
  return watermark_;
}

base::Result<Seq<ast::RovelPtr>> View::SealedQuery(std::string_view constraint) {
  auto [archive, ok] = SealedArchive();
  // Without an archive the answer is an empty sequence, not an error.
  if (!ok) return Seq<ast::RovelPtr>([](const Consumer<ast::RovelPtr>&) {});
  return archive->Query(constraint);
}

base::Result<std::vector<Row>> View::topKUnion(std::string_view constraint, const NameList& attrs,
                                               std::string_view orderAttr, bool desc, std::int64_t k,
                                               collections::ScanStats* stats) {
  auto [archive, hasArchive] = SealedArchive();
  const OrderProjection p = withOrderAttr(attrs, orderAttr);
  // Each run books into a record of its own that shares the caller's phase
  // recorder; its counters are added to the caller's afterwards.
  auto counted = [&](auto&& run) -> base::Result<std::vector<Row>> {
    if (!stats) return run(nullptr);
    collections::ScanStats own;
    own.Phases = stats->Phases;
    auto rows = run(&own);
    stats->Add(own);
    return rows;
  };
  VELMAR_ASSIGN_OR_RETURN(auto live, counted([&](collections::ScanStats* s) {
                            return topKRun(*backing_, constraint, p.attrs, orderAttr, desc, k, s, false);
                          }));
  if (!hasArchive) {
    // The order attribute was added as the last column only for sorting, so it is cut off again
    // when the caller did not ask for it.
    if (p.added) {
      for (auto& row : live) {
        if (!row.empty()) row.pop_back();
      }
    }
    return live;
  }
  VELMAR_ASSIGN_OR_RETURN(auto sealed, counted([&](collections::ScanStats* s) {
                            return topKRunAs(*archive, constraint, p.attrs, orderAttr, desc, k, s, false);
                          }));
  // The top k of each side are enough, since a row among the best k overall is also among the best
  // k of its own side. With k = 10 at most 20 rows are compared here.
  RowSource both = [&](const Consumer<Row>& consume) {
    for (const auto& r : live) {
      if (!consume(r)) return;
    }
    for (const auto& r : sealed) {
      if (!consume(r)) return;
    }
  };
  return topKResult(both, p.orderIndex, desc, k, p.added);
}

base::Result<std::vector<Row>> View::TopK(std::string_view constraint, const NameList& attrs,
                                          std::string_view orderAttr, bool desc, std::int64_t k) {
  return topKUnion(constraint, attrs, orderAttr, desc, k, nullptr);
}

base::Result<std::vector<Row>> View::TopKStats(std::string_view constraint, const NameList& attrs,
                                               std::string_view orderAttr, bool desc, std::int64_t k,
                                               collections::ScanStats* stats) {
  // Counts into a fresh record and then replaces what stats held, even when the query failed.
  // TopKWithStats adds to the caller's counters instead.
  collections::ScanStats fresh;
  auto rows = topKUnion(constraint, attrs, orderAttr, desc, k, &fresh);
  if (stats) *stats = fresh;
  return rows;
}

base::Result<std::vector<Row>> View::TopKWithStats(std::string_view constraint, const NameList& attrs,
                                                   std::string_view orderAttr, bool desc,
                                                   std::int64_t k, collections::ScanStats* stats) {
  return topKUnion(constraint, attrs, orderAttr, desc, k, stats);
}

base::Result<std::vector<AggRow>> View::AggregateColsStats(std::string_view constraint,
                                                           const std::vector<GroupCol>& groupCols,
                                                           const std::vector<AggSpec>& aggs,
                                                           collections::ScanStats* stats,
                                                           const std::function<bool()>& stop) {
  // A blank constraint selects every row.
  const std::string text = base::TrimSpace(constraint).empty() ? "true" : std::string(constraint);
  const AggLayout layout = AggProjection(groupCols, aggs);
  auto [archive, hasArchive] = SealedArchive();
  VELMAR_ASSIGN_OR_RETURN(auto live, backing_->queryProjectStatsAs(text, layout.cols,
                                                                    hasArchive ? nullptr : stats, false));
  RowSource rows = live;
  if (hasArchive) {
    VELMAR_ASSIGN_OR_RETURN(auto sealed, archive->QueryProject(text, layout.cols));
    // Reads the live rows and then the sealed ones as one source. more remembers that the consumer
    // asked to stop, so the archive is not read after that.
    rows = [live, sealed](const Consumer<Row>& consume) {
      bool more = true;
      live([&](const Row& r) { return more = consume(r); });
      if (more) sealed(consume);
    };
  }
  return AggregateValues(rows, layout.cols, groupCols, stop, aggs, layout.groupIdx, layout.argIdx);
}

}  // namespace rovel::db
