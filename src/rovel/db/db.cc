/*
 * Opens a table in a directory or in memory and manages it until it is closed. Opening settles
 * encryption, sealing and codec first, builds the store from them, and then brings the store's
 * indexes and hot attributes in line with the settings file. From then on the live state leads:
 * saveIndexConfig rebuilds the file from what the features and the store report, carrying over
 * only the explicit hot attributes and the primary key. Maintenance passes change that state and
 * save it again, either on request or from a background thread. The rest starts transactions and
 * measures the snapshot lock.
 */
#include "rovel/db/db.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/txn.h"
#include "rovel/db/txn.h"

namespace rovel::db {

namespace {

constexpr std::int64_t kWatchHistory = 4096;
constexpr std::int64_t kDefaultSample = 4096;
constexpr auto kDefaultMaintainPeriod = std::chrono::minutes(15);

// Attribute names are the same in any ASCII letter case. The folded form serves as a key in sets
// and maps, and the spelling as written is kept beside it.
std::string fold(std::string_view s) { return base::AsciiLower(s); }

// The identity of the table in dir, made and written durably on first use.
std::string loadOrCreateDBID(base::Fs& fs, const std::string& dir) {
  // A table without a directory has nowhere to keep an identity, so it gets a new one at each
  // open.
  if (dir.empty()) return randID();
  // The file ends in a newline, which is trimmed off. A file with nothing but white space counts
  // as absent and is replaced.
  if (auto text = base::ReadSmallFile(fs, dir + "/dbid")) {
    std::string id(base::TrimSpace(*text));
    if (!id.empty()) return id;
  }
  std::string id = randID();
  (void)writeAtomic(fs, dir + "/dbid", id + "\n");
  return id;
}

}  // namespace

// Sixteen random bytes written as 32 lower-case hex digits, high half first: the byte 0x3f becomes
// "3f".
std::string randID() {
  auto bytes = crypt::RandomBytes(16);
  // The secure source does not fail on Linux; an all-zero identity would
  // still be well formed.
  std::string b = bytes ? *bytes : std::string(16, '\0');
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The byte has to be unsigned: as a signed char, a value above 127 would be negative and c >> 4
  // would index before the start of kHex.
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The second value says whether periodic retraining is on at all. Zero and negative intervals both
// mean off.
std::pair<Duration, bool> MaintainOptions::ArchiveRetrainEvery() const {
  if (ArchiveRetrainInterval > Duration::zero()) return {ArchiveRetrainInterval, true};
  return {Duration::zero(), false};
}

// Unlike the retrain interval, zero here selects a default of 268435456 bytes, and only a negative
// value turns the backfill off.
std::pair<std::int64_t, bool> MaintainOptions::ArchiveIndexBackfillBudget() const {
  if (ArchiveIndexBackfillBytes < 0) return {0, false};
  if (ArchiveIndexBackfillBytes == 0) return {268435456, true};
  return {ArchiveIndexBackfillBytes, true};
}

base::Result<std::shared_ptr<DB>> DB::OpenConfig(TableConfig config) {
  // The DB keeps only a pointer to the file system, so one supplied by the caller has to outlive
  // it.
  base::Fs& fs = config.Fs ? *config.Fs : base::PosixFs();
  const std::string& dir = config.Dir;
  VELMAR_ASSIGN_OR_RETURN(DBCrypto enc, resolveCrypto(fs, dir, config.PoolKeys));
  SealingSetup sealing = openSealingFor(fs, dir, config.EncAttrs);
  // Zero asks for the default of 16 and a negative value for none: 0 gives 16, -1 gives 0, 5 stays
  // 5.
  std::int64_t deltaMax = config.DeltaMax == 0 ? 16 : std::max<std::int64_t>(config.DeltaMax, 0);
  VELMAR_ASSIGN_OR_RETURN(auto codec, chooseBaseCodec(fs, dir));
  auto tt = readPersistedTimeTravel(fs, dir);

  collections::Options o;
  o.WatchHistory = kWatchHistory;
  o.Dir = dir;
  o.WatchRetain = config.WatchRetain;
  o.DeltaMax = deltaMax;
  o.SegmentSize = config.SegmentSize;
  // The store gets a plain pointer while the DB takes ownership below. Moving the owner does not
  // move the codec, so the pointer stays valid.
  o.Codec = codec.get();
  o.DataKey = enc.dataKey;
  o.EncryptedAttrs = sealing.encrypt;
  o.NoVerifyReads = config.DisableReadVerify;
  o.QueryParallelism = config.QueryPar;
  if (tt) o.TimeTravel = std::make_shared<const collections::TimeTravelOptions>(*tt);

  // From here on an early return destroys the half-built DB, whose destructor closes the store if
  // there already is one.
  std::shared_ptr<DB> db(new DB());
  db->fs_ = &fs;
  db->codec_ = std::move(codec);
  if (!dir.empty()) {
    VELMAR_ASSIGN_OR_RETURN(db->c_, collections::Open(std::move(o), fs));
  } else {
    VELMAR_ASSIGN_OR_RETURN(db->c_, collections::Collection::New(std::move(o)));
    // Names inline as a directory table keeps them: only then does the store
    // seal private attributes, so a redacted caller's constraints and computed
    // attributes read without them here as they do on disk.
    db->c_->setInlineForOpen(true);
  }
  collections::installIndexPlanner(*db->c_);
  db->features_ = std::make_unique<TableFeatures>(*db->c_);
  // The columnar mode the table had before it closed serves reads from the
  // first query on, not only from the first maintenance pass.
  if (!dir.empty()) db->c_->adoptPersistedSchemaScan();
  // The identity stays with the directory across opens, while instance_ is new each time and so
  // tells two openings of the same table apart.
  db->id_ = loadOrCreateDBID(fs, dir);
  db->instance_ = randID();
  db->dir_ = dir;
  // Has to exist before loadIndexConfig, which puts the settings it reads into cfg_.
  db->cfg_ = std::make_unique<ConfigFile<PersistedIndexConfig>>(fs, dir, std::string(kIndexConfigFile));
  db->enc_ = std::move(enc);
  db->loadIndexConfig();
  // Must follow the load. Saving derives the file from the live indexes, so an earlier save would
  // overwrite the stored settings with those of a table that has not applied them yet.
  if (sealing.rewrite) db->saveIndexConfig();
  // Several tables can share one version counter if the caller passes it in; otherwise the table
  // counts on its own.
  db->snapVersion_ = config.SnapshotVersion ? config.SnapshotVersion : &db->ownSnapVersion_;

  MigrateSealedResult mig = db->features_->MigrateSealedAttrsWith(config.SealWorkers, true);
  if (mig.Rewritten > 0 && config.OnSealMigration) config.OnSealMigration(mig.Rewritten);
  // Silent only when the pass completed without examining anything; an incomplete pass is reported
  // even if it examined nothing.
  if (config.OnSealMigrationResult && (mig.Examined > 0 || !mig.Complete))
    config.OnSealMigrationResult(mig);
  if (!dir.empty()) VELMAR_TRY(db->finishPendingRestore());
  return db;
}

DB::~DB() {
  // c_ is null when opening the store failed, as the DB object is created before it.
  if (c_) (void)c_->Close();
}

bool DB::VerifyingReads() const { return c_->VerifyingReads(); }

base::Status DB::Close() { return c_->Close(); }

base::Status DB::Drop() { return c_->Discard(); }

bool DB::AcquireRead() { return c_->AcquireRead(); }
void DB::ReleaseRead() { c_->ReleaseRead(); }

// ---- snapshot lock ----

std::function<void()> DB::lockSnapExclusive() {
  // The clock starts once the lock is held, so the recorded time is how long it was held, not how
  // long the caller waited. The caller must run the returned function exactly once, and before the
  // DB is destroyed, since it captures this.
  snapMu_.lock();
  auto t0 = std::chrono::steady_clock::now();
  return [this, t0] {
    snapMu_.unlock();
    snapLockCount_.fetch_add(1, std::memory_order_relaxed);
    snapLockNanos_.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count(),
        std::memory_order_relaxed);
  };
}

void DB::lockSnapShared() {
  // A lock obtained at once is neither timed nor counted, so the wait statistics describe only the
  // acquisitions that had to block.
  if (snapMu_.try_lock_shared()) return;
  auto t0 = std::chrono::steady_clock::now();
  snapMu_.lock_shared();
  snapLockWaitCount_.fetch_add(1, std::memory_order_relaxed);
  snapLockWaitNanos_.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count(),
      std::memory_order_relaxed);
}

// The return type is written in full because inside DB the plain name OpStats means this method.
// The counters are loaded one by one, so under load a count and its nanoseconds can be from
// slightly different moments.
rovel::db::OpStats DB::OpStats() const {
  rovel::db::OpStats s;
  static_cast<collections::OpStats&>(s) = c_->OpStats();
  s.SnapshotLock.Count = snapLockCount_.load(std::memory_order_relaxed);
  s.SnapshotLock.Nanos = snapLockNanos_.load(std::memory_order_relaxed);
  s.SnapshotLockWait.Count = snapLockWaitCount_.load(std::memory_order_relaxed);
  s.SnapshotLockWait.Nanos = snapLockWaitNanos_.load(std::memory_order_relaxed);
  return s;
}

std::string ToJSON(const OpStats& s) {
  std::string out = collections::ToJSON(static_cast<const collections::OpStats&>(s));
  // Removing the last character reopens the object for two more members. This relies on the
  // store's JSON ending in its brace and having at least one member, since a comma follows
  // directly.
  out.pop_back();  // the closing brace
  out += ",\"snapshotLock\":" + collections::ToJSON(s.SnapshotLock);
  out += ",\"snapshotLockWait\":" + collections::ToJSON(s.SnapshotLockWait);
  out += '}';
  return out;
}

// ---- transactions ----

namespace {

// A table's transaction commits all of its shards or none: a conflict or a
// shard without room on one shard must not leave the others applied.
std::unique_ptr<collections::Txn> allOrNothing(std::unique_ptr<collections::Txn> tx) {
  tx->SetAtomic(true);
  return tx;
}

}  // namespace

std::unique_ptr<Txn> DB::Begin() { return std::make_unique<Txn>(*this, allOrNothing(c_->Begin())); }
std::unique_ptr<Txn> DB::BeginRedacted() {
  return std::make_unique<Txn>(*this, allOrNothing(c_->BeginRedacted()));
}

// ---- maintenance and hot attributes ----

void DB::Maintain(MaintainOptions o) {
  // The options are a copy, so filling in the default does not affect the caller, and later passes
  // start from the original values.
  if (o.SampleMax <= 0) o.SampleMax = kDefaultSample;
  if (o.MinIndexDemand > 0 || o.IndexBudgetHighFrac > 0) {
    AutoTuneOptions t;
    t.SampleMax = o.SampleMax;
    t.MinDemand = o.MinIndexDemand;
    t.BudgetHighFrac = o.IndexBudgetHighFrac;
    t.BudgetLowFrac = o.IndexBudgetLowFrac;
    t.BudgetSlackBytes = o.IndexBudgetSlackBytes;
    // A retrain rebuilds the segments anyway.
    t.Reindex = !o.Retrain;
    AutoTuneResult r = features_->AutoTune(t);
    if (r.Changed) {
      saveIndexConfig();
      if (o.OnAutoTune) o.OnAutoTune(r);
    }
  }
  // A stop request is looked at between steps only: a step that has begun runs to its end, and the
  // steps after it, including the final SaveDemand, are skipped.
  if (MaintenanceStopping()) return;
  (void)features_->MigrateSealedAttrsWith(1, false);
  if (MaintenanceStopping()) return;
  if (o.HotTopN > 0) (void)RefreshHotSet(o.SampleMax, o.HotTopN);
  if (MaintenanceStopping()) return;
  if (o.Retrain) (void)RetrainDict(o.SampleMax);
  if (MaintenanceStopping()) return;
  if (o.SchemaScanHotTopN > 0) {
    features_->GroupSchemas(o.SampleMax);
    (void)features_->BuildAndEnableSchemaScan(o.SampleMax, o.SchemaScanHotTopN);
  }
  features_->SaveDemand();
}

Duration DB::MaintenancePeriod(Duration asked) {
  return asked <= Duration::zero() ? std::chrono::duration_cast<Duration>(kDefaultMaintainPeriod) : asked;
}

// Returns the function that ends the thread. The thread holds the table only weakly, so it does
// not keep it open between passes; this needs a DB owned by a shared_ptr, which is what OpenConfig
// returns.
std::function<void()> DB::StartMaintenance(Duration period, MaintainOptions options) {
  period = MaintenancePeriod(period);
  struct Loop {
    std::mutex mu;  // guards stop
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
  };
  auto loop = std::make_shared<Loop>();
  std::weak_ptr<DB> weak = weak_from_this();
  loop->thread = std::thread([loop, weak, period, options] {
    auto next = std::chrono::steady_clock::now() + period;
    std::unique_lock l(loop->mu);
    for (;;) {
      // True means that stop was set; running into the deadline returns false and leads to a pass.
      if (loop->cv.wait_until(l, next, [&] { return loop->stop; })) return;
      // The mutex is released during the pass so that a stop request can be recorded meanwhile.
      l.unlock();
      // Holds a strong reference for this pass alone, so the table cannot be destroyed in the
      // middle of it. If the table is already gone, the pass is skipped.
      if (auto db = weak.lock()) {
        db->Maintain(options);
        if (db->periodicPassHook_) db->periodicPassHook_(period);
      }
      l.lock();
      // Ticks missed during a long pass collapse into one.
      next += period;
      auto now = std::chrono::steady_clock::now();
      // With a period of 15 minutes and a pass running from minute 15 to 65, next would be 30. It
      // is moved to 65, so one pass follows at once and the one after is due at 80.
      if (next < now) next = now;
    }
  });
  return [loop] {
    {
      // Setting stop under the mutex keeps the thread from testing the flag, missing the
      // notification and then sleeping a full period.
      std::lock_guard l(loop->mu);
      if (loop->stop) return;
      loop->stop = true;
    }
    loop->cv.notify_all();
    // Waits for a running pass to finish. The function must therefore not be called from a
    // callback inside a pass, because a thread cannot join itself.
    if (loop->thread.joinable()) loop->thread.join();
  };
}

// Only sets a flag that passes poll. The background thread itself is ended by the function
// StartMaintenance returned.
void DB::StopMaintenance() { maintStop_.store(true, std::memory_order_release); }

bool DB::MaintenanceStopping() const {
  return maintStop_.load(std::memory_order_acquire) || c_->MaintenanceStopping();
}

NameList DB::HotAttrs() const { return features_->HotAttrNames(); }

NameList DB::AddHotAttrs(const NameList& names) {
  NameList hot = features_->AddHotAttrs(names);
  // Passing the names on records them as explicitly chosen. Without that, the save would list them
  // among the automatic ones.
  saveIndexConfig(names);
  return hot;
}

std::int64_t DB::RefreshHotSet(std::int64_t sampleMax, std::int64_t topN) {
  std::int64_t n = features_->RefreshHotSet(sampleMax, topN);
  if (n == 0) return 0;
  NameList pinned;
  // Copies the list while cfg_ is held and uses it afterwards, so the features are not called from
  // inside with.
  cfg_->with([&](PersistedIndexConfig& c) { pinned = c.Hot; });
  (void)features_->AddHotAttrs(pinned);
  // No extra names are given, so attributes picked by the sample are saved as automatic and the
  // explicit list stays as it was.
  saveIndexConfig();
  return n;
}

// ---- settings file ----

void DB::loadIndexConfig() {
  // A missing file is normal and passes silently, whereas one that does not decode is logged.
  // Either way the table opens with defaults.
  auto r = readConfigFile<PersistedIndexConfig>(*fs_, dir_, kIndexConfigFile);
  if (r.present && !r.valid)
    base::LogError("rovel-db: a table's settings file does not decode; the table opens with its default settings "
                   "(no index, hot attribute or time-travel setting of the file applies)",
                   {{"file", dir_ + "/" + std::string(kIndexConfigFile)}});
  if (!r.valid) return;
  PersistedIndexConfig file = std::move(r.cfg);
  {
    NameList hot;
    std::set<std::string> seen;
    // The first spelling wins: Cpus followed by cpus leaves only Cpus.
    for (const auto& n : file.Hot)
      if (seen.insert(fold(n)).second) hot.push_back(n);
    file.Hot = std::move(hot);
  }
  cfg_->with([&](PersistedIndexConfig& c) { c = file; });

  enum Kind { kCategorical, kValue };
  // Folded name -> (kind, name as written).
  std::map<std::string, std::pair<Kind, std::string>> stored, live;
  for (const auto& n : file.Value) stored[fold(n)] = {kValue, n};
  // Written after the value names, so a name the file lists under both kinds counts as
  // categorical.
  for (const auto& n : file.Categorical) stored[fold(n)] = {kCategorical, n};
  auto [liveCat, liveVal] = features_->IndexedAttrs();
  for (const auto& n : liveCat) live[fold(n)] = {kCategorical, n};
  for (const auto& n : liveVal) live[fold(n)] = {kValue, n};
  std::set<std::string> autoNames;
  for (const auto& n : file.Auto) autoNames.insert(fold(n));

  NameList drop, autoCat, autoVal, cat, val;
  for (const auto& [f, kn] : live) {
    auto it = stored.find(f);
    // An index of the wrong kind is dropped as well; since drops run before additions, it can then
    // be added again with the kind the file gives.
    if (it == stored.end() || it->second.first != kn.first) drop.push_back(kn.second);
  }
  // In the file's order, categorical first.
  auto addStored = [&](const NameList& names, Kind kind) {
    for (const auto& n : names) {
      auto s = stored.find(fold(n));
      // Lets each name through once, under the kind and spelling that stored settled on. If
      // Categorical holds Owner and then OWNER, stored keeps OWNER and the first entry is skipped.
      if (s == stored.end() || s->second.first != kind || s->second.second != n) continue;
      auto l = live.find(fold(n));
      if (l != live.end() && l->second.first == kind) continue;
      // Automatic indexes are added in a separate call so that they stay marked as automatic and
      // are saved under Auto again.
      bool isAuto = autoNames.count(fold(n)) > 0;
      (kind == kCategorical ? (isAuto ? autoCat : cat) : (isAuto ? autoVal : val)).push_back(n);
    }
  };
  addStored(file.Categorical, kCategorical);
  addStored(file.Value, kValue);

  bool changed = false;
  if (!drop.empty()) {
    (void)features_->DropIndex(drop);
    changed = true;
  }
  if (!cat.empty() || !val.empty()) {
    (void)features_->addIndex(cat, val, false);
    changed = true;
  }
  if (!autoCat.empty() || !autoVal.empty()) {
    (void)features_->addIndex(autoCat, autoVal, true);
    changed = true;
  }
  if (!file.AutoComposites.empty() && !features_->addCompositesAuto(file.AutoComposites).empty())
    changed = true;
  if (reconcileTextIndexes(file.Text)) changed = true;
  // One Reindex after all the changes, and none when the live indexes already match the file. Hot
  // attributes are added afterwards and do not cause one.
  if (changed) features_->Reindex();
  if (!file.Hot.empty()) (void)features_->AddHotAttrs(file.Hot);
  if (!file.AutoHot.empty()) (void)features_->AddHotAttrs(file.AutoHot);
  if (!file.SchemaRequire.empty()) (void)features_->AddSchemaRequireAttrs(file.SchemaRequire);
}

bool DB::reconcileTextIndexes(const std::vector<NameList>& lists) {
  bool added = false;
  for (const auto& l : lists) {
    // A list that fails is passed over without stopping the others, and a result of 0 does not
    // count as a change.
    auto r = features_->AddTextIndex(l);
    if (r && *r > 0) added = true;
  }
  return added;
}

void DB::saveIndexConfig(const NameList& extraHot) {
  (void)cfg_->update([&](PersistedIndexConfig& c) {
    NameList hot = c.Hot;
    std::set<std::string> seen;
    for (const auto& n : hot) seen.insert(fold(n));
    for (const auto& n : extraHot)
      if (seen.insert(fold(n)).second) hot.push_back(n);
    // Replaces the whole configuration. A setting that deriveIndexConfig neither reads from live
    // state nor receives as an argument is lost at the next save, so a new persisted field has to
    // be added there.
    c = deriveIndexConfig(hot, c.PrimaryKey);
  });
}

PersistedIndexConfig DB::deriveIndexConfig(const NameList& explicitHot, const NameList& primaryKey) {
  PersistedIndexConfig c;
  std::tie(c.Categorical, c.Value) = features_->IndexedAttrs();
  c.Auto = features_->AutoIndexNames();
  c.Hot = explicitHot;
  c.AutoHot = autoHotNames(explicitHot, features_->HotAttrNames());
  // Only composites marked automatic are written, matching the load, which restores them through
  // addCompositesAuto.
  for (const auto& comp : features_->Composites())
    if (comp.automatic) c.AutoComposites.push_back(comp.names);
  // An index over all attributes has no list of names, so it is stored as the single entry "*".
  for (const auto& t : features_->TextIndexes()) c.Text.push_back(t.all ? NameList{"*"} : t.names);
  c.Encrypted = c_->EncryptedAttrNames();
  c.SchemaRequire = features_->SchemaRequireRuntimeAttrs();
  c.PrimaryKey = primaryKey;
  if (auto tt = c_->timeTravel()) {
    c.TimeTravel = true;
    // duration_cast truncates toward zero, so a fraction of a second is not kept: 90.5 seconds are
    // stored as 90.
    c.TimeTravelMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(tt->first).count();
    c.TimeTravelCheckpointSeconds = std::chrono::duration_cast<std::chrono::seconds>(tt->second).count();
  }
  return c;
}

}  // namespace rovel::db
