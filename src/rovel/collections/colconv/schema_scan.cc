// The columnar mode: install, derivation, adoption of what the store kept,
// the conversion passes and the mode's report.
#include "rovel/collections/colconv/schema_scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "rovel/collections/colconv/base_review.h"
#include "rovel/collections/colconv/group_schemas.h"
#include "rovel/collections/colconv/seal_drain.h"
#include "rovel/collections/colconv/stale_check.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/computed.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/private_attrs.h"

namespace rovel::collections {

namespace {

// Turns positions in the schema's field list into attribute ids. Positions outside the list are
// dropped, so a hot list that does not fit the schema cannot read past its end.
std::set<std::uint32_t> hotIDs(const adSchema& s, const std::vector<int>& hot) {
  std::set<std::uint32_t> out;
  for (int h : hot) {
    if (h >= 0 && static_cast<std::size_t>(h) < s.fields.size()) out.insert(s.fields[h].id);
  }
  return out;
}

// One counter serves all collections of the process. The first value is 1, so 0 can stand for no
// generation. Relaxed order is enough, since the numbers need to be distinct and publish nothing
// else.
std::uint64_t nextScanGen() {
  static std::atomic<std::uint64_t> gen{0};
  return gen.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Work items ordered round-robin across shards, from the end of each list.
struct workItem {
  std::size_t shard;
  std::shared_ptr<Segment> seg;
};
// Takes the last segment of each list, then the one before it, and so on. Lists {a, b, c} and {x}
// give c, x, b, a, so a budget that runs out early is spread over the shards and spent on the ends
// of their lists.
std::vector<workItem> roundRobin(std::vector<std::vector<std::shared_ptr<Segment>>>& lists) {
  std::vector<workItem> out;
  for (std::size_t r = 0;; r++) {
    bool any = false;
    for (std::size_t i = 0; i < lists.size(); i++) {
      // A list shorter than the round is passed over. The loop ends with the first round in which
      // no list had an entry left.
      if (lists[i].size() <= r) continue;
      any = true;
      out.push_back({i, lists[i][lists[i].size() - 1 - r]});
    }
    if (!any) break;
  }
  return out;
}

// Releases a pin that pinIf has already taken and takes none itself. It holds a plain reference,
// so the caller's shared_ptr must outlive it.
class pinGuard {
 public:
  explicit pinGuard(Segment& s) : s_(s) {}
  ~pinGuard() { s_.unpin(); }
  pinGuard(const pinGuard&) = delete;
  pinGuard& operator=(const pinGuard&) = delete;

 private:
  Segment& s_;
};

// Pins seg when it still holds its slot of sh as a sealed, non-empty segment
// whose columnar form is (columnar) or is not (row form) published.
bool pinIf(Shard& sh, const std::shared_ptr<Segment>& seg, bool columnar) {
  // The checks and the pin share one hold of the shard lock, so a swap made under the exclusive
  // lock cannot come between them.
  std::shared_lock l(sh.mu());
  if (seg == nullptr || seg == sh.act() || seg->used() == 0) return false;
  if ((seg->colNative.load() != nullptr) != columnar) return false;
  // The id is the segment's slot number. If a rewrite has put a copy into the slot since the
  // listing, the pointers differ and the replaced segment is left alone.
  if (seg->id() >= sh.segs().size() || sh.segs()[seg->id()] != seg) return false;
  seg->pin();
  return true;
}

// Converts the listed segments, round-robin across the shards, until budget
// of them converted or kColPassBytes of them tried; each is pinned while
// convert runs and skipped when it no longer holds its slot in the form
// (columnar or row) it was listed in. The number converted.
template <typename Stopping, typename Convert>
int convertRoundRobin(std::vector<std::unique_ptr<Shard>>& shards,
                      std::vector<std::vector<std::shared_ptr<Segment>>>& lists, std::int64_t budget, bool columnar,
                      Stopping stopping, Convert convert) {
  int done = 0;
  std::int64_t tried = 0;
  for (const workItem& w : roundRobin(lists)) {
    // The limits are tested before a segment is taken, so the last one may carry the bytes past
    // kColPassBytes. A failed conversion adds to the bytes tried but not to the count, which
    // bounds the work of a pass in which many fail.
    if (done >= budget || tried >= kColPassBytes || stopping()) break;
    if (!pinIf(*shards[w.shard], w.seg, columnar)) continue;
    pinGuard pin(*w.seg);
    tried += static_cast<std::int64_t>(w.seg->used());
    if (convert(w.shard, w.seg)) done++;
  }
  return done;
}

// Shards whose stale segments are converted again at once.
constexpr std::size_t kConvertWorkers = 4;

// As convertRoundRobin for the re-conversion, with up to kConvertWorkers
// shards at a time, one segment of a shard at a time (newest first), so that
// no two rewrites of one shard overlap; the budget and the bytes tried are
// shared. Each rewrite builds its columns on its own thread.
template <typename Stopping, typename Convert>
int convertShardsParallel(std::vector<std::unique_ptr<Shard>>& shards,
                          std::vector<std::vector<std::shared_ptr<Segment>>>& lists, std::int64_t budget,
                          Stopping stopping, Convert convert) {
  // Shards with an empty list are left out, so the number of threads follows the shards that have
  // work. With fewer than two, the serial loop does the same job without starting a thread.
  std::vector<std::size_t> work;
  for (std::size_t i = 0; i < lists.size(); i++) {
    if (!lists[i].empty()) work.push_back(i);
  }
  const std::size_t workers = std::min(work.size(), kConvertWorkers);
  if (workers < 2) return convertRoundRobin(shards, lists, budget, true, stopping, convert);
  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> reserved{0}, tried{0};
  std::atomic<int> done{0};
  const auto run = [&] {
    // A worker claims a whole shard by taking the next index, and no other worker gets that index.
    // This is what keeps two rewrites of one shard from overlapping.
    for (std::size_t w; (w = next.fetch_add(1)) < work.size();) {
      const std::size_t s = work[w];
      const auto& list = lists[s];
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (tried.load() >= kColPassBytes || stopping()) return;
        // A place in the budget is reserved before the conversion and given back if it fails or
        // the segment is skipped. With a budget of 1 and two workers, the first reads 0 and goes
        // on, the second reads 1 and stops. Conversions under way thus cannot exceed the budget,
        // though a pass may end below it when a reserved one fails.
        if (reserved.fetch_add(1) >= budget) {
          reserved.fetch_sub(1);
          return;
        }
        bool ok = false;
        if (pinIf(*shards[s], *it, true)) {
          pinGuard pin(**it);
          tried.fetch_add(static_cast<std::int64_t>((*it)->used()));
          ok = convert(s, *it);
        }
        if (ok) {
          done++;
        } else {
          reserved.fetch_sub(1);
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t k = 1; k < workers; k++) threads.emplace_back(run);
  // The calling thread is one of the workers, so one thread fewer is started. All are joined
  // before the return because they use this function's locals by reference.
  run();
  for (auto& t : threads) t.join();
  return done.load();
}

}  // namespace

// A negative budget turns conversion off even with a schema installed. Zero does not: the passes
// read it as the default budget. A schema without fields counts as off.
bool Collection::columnarModeOn() const {
  auto st = schemaScanNow();
  return colBudget_ >= 0 && st != nullptr && st->schema != nullptr && !st->schema->fields.empty();
}

// The caller holds schemaMu_. Installing the schema object that is already current changes
// nothing; the test is on the pointer, so an equal schema in another object is installed as new,
// with a new generation.
bool Collection::installSchemaScanLocked(schemaRef schema, std::vector<int> hot, std::string_view reason) {
  auto cur = schemaScanNow();
  if (cur != nullptr && cur->schema == schema) return true;
  // A file that cannot be written leaves the mode installed for this run,
  // not committed: the next refresh writes it again.
  commitBaseSchemaLocked(cur ? cur->schema.get() : nullptr, cur ? cur->hot : std::vector<int>{}, *schema, hot, reason);
  // The groups are derived from the schema and compared with the current ones before the schema is
  // moved into the new state below.
  std::vector<colGroup> groups = groupSchemasFor(*this, *schema);
  recordGroupChange(*this, cur ? cur->groups : std::vector<colGroup>{}, groups, "schema (re)build");
  adoptCanonSchema(schema);
  for (auto& g : groups) {
    adoptCanonSchema(g.schema);
    g.schema = canonSchema(g.schema);
  }
  // A fresh state is filled in and then published in one store. Readers that hold the previous
  // state keep a consistent schema, hot list and group set until they let go of it.
  auto st = std::make_shared<schemaScanState>();
  st->schema = std::move(schema);
  st->hot = std::move(hot);
  st->cache = sharedColCache();
  st->groups = std::move(groups);
  st->gen = nextScanGen();
  schemaScan_.store(std::move(st), std::memory_order_release);
  return true;
}

namespace {

// The groups of the newest segment form built under schema, without blocks.
std::vector<colGroup> persistedGroupSet(Collection& c, const adSchema& schema) {
  std::vector<colGroup> out;
  // A negative group count means no groups at all, so what the segments hold is not looked at.
  if (c.groupOptions().count < 0) return out;
  std::uint64_t best = 0;
  bool found = false;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    Shard& sh = c.shard(i);
    std::shared_lock l(sh.mu());
    for (const auto& seg : sh.segs()) {
      if (seg == nullptr || seg == sh.act() || seg->used() == 0 || seg->colDamaged.load()) continue;
      auto form = seg->colblk.load();
      // The form's first block stands for the whole form. Groups built beside a different base
      // schema are passed over, since they would not fit the one being adopted.
      if (form == nullptr || form->blocks.empty() || form->blocks[0]->schema == nullptr ||
          !sameFields(*form->blocks[0]->schema, schema))
        continue;
      const std::uint64_t seq = seg->maxSeq();
      // The highest sequence wins, and on a tie the segment met first is kept. The list is cleared
      // for each newer form, even one without groups: a form at 40 with two groups followed by one
      // at 90 with none gives an empty set.
      if (found && seq <= best) continue;
      found = true;
      best = seq;
      out.clear();
      for (const auto& g : form->groups) {
        if (g.schema == nullptr || g.ids.empty()) continue;
        colGroup cg;
        cg.schema = c.canonSchema(g.schema);
        cg.ids = g.ids;
        out.push_back(std::move(cg));
      }
    }
  }
  return out;
}

}  // namespace

// The caller holds schemaMu_. Only the groups are replaced; the schema, the hot fields and the
// cache carry over from the current state.
void Collection::refreshGroupSchemasLocked() {
  auto st = schemaScanNow();
  if (st == nullptr || st->schema == nullptr || groupCountOf(groupOpts_.count) == 0) return;
  std::vector<colGroup> groups = groupSchemasFor(*this, *st->schema);
  // An unchanged set returns before a new generation is drawn, so segments marked as tried under
  // the current generation keep a valid mark.
  if (sameGroupSet(*this, st->groups, groups)) return;
  recordGroupChange(*this, st->groups, groups, "maintenance auto-promote");
  for (auto& g : groups) {
    adoptCanonSchema(g.schema);
    g.schema = canonSchema(g.schema);
  }
  auto next = std::make_shared<schemaScanState>(*st);
  next->groups = std::move(groups);
  next->gen = nextScanGen();
  schemaScan_.store(std::move(next), std::memory_order_release);
}

bool Collection::installSchemaScan(schemaRef schema, std::vector<int> hot) {
  std::lock_guard l(schemaMu_);
  return installSchemaScanLocked(std::move(schema), std::move(hot), "schema build");
}

// Restores the mode from what the store kept. The committed schema file comes first, and the
// segments' own columnar forms serve when it gives nothing. A mode that is already installed is
// never replaced here.
void Collection::adoptPersistedSchemaScan() {
  std::lock_guard l(schemaMu_);
  if (schemaScanNow() != nullptr) return;
  if (!dir_.empty() && fs_ != nullptr) {
    if (auto got = loadCommittedBaseSchema(*fs_, dir_, *intern_)) {
      auto st = std::make_shared<schemaScanState>();
      st->schema = canonSchema(got->first);
      st->hot = std::move(got->second);
      st->cache = sharedColCache();
      st->groups = persistedGroupSet(*this, *st->schema);
      st->gen = nextScanGen();
      schemaScan_.store(std::move(st), std::memory_order_release);
      // Set on this path alone, after the state is published. A schema recovered from segments
      // below does not count as committed.
      baseCommitted_.store(true, std::memory_order_release);
      return;
    }
  }
  schemaRef found;
  std::vector<int> hot;
  for (const auto& sh : shards_) {
    std::shared_lock sl(sh->mu());
    for (const auto& seg : sh->segs()) {
      if (seg == nullptr) continue;
      auto form = seg->colblk.load();
      if (form == nullptr || form->blocks.empty() || form->blocks[0]->schema == nullptr) continue;
      // The loop runs on, so the last form met in shard and slot order supplies the schema. The
      // hot fields come from the same block, because they are positions in that schema's field
      // list.
      found = form->blocks[0]->schema;
      hot = form->blocks[0]->layout.hotFields;
    }
  }
  if (found == nullptr || found->fields.empty()) return;
  auto st = std::make_shared<schemaScanState>();
  st->schema = canonSchema(found);
  st->hot = std::move(hot);
  st->cache = sharedColCache();
  // This call takes the shard locks itself, so it has to come after the loop above has released
  // them.
  st->groups = persistedGroupSet(*this, *st->schema);
  st->gen = nextScanGen();
  schemaScan_.store(std::move(st), std::memory_order_release);
}

// Adoption comes before derivation, so a store that already has a schema keeps working from it and
// has it refreshed instead of replaced by a new sample. False means that there were no records to
// sample or that no schema came out of them.
bool Collection::BuildAndEnableSchemaScan(std::int64_t sampleMax, std::int64_t hotTopN) {
  adoptPersistedSchemaScan();
  if (schemaScanNow() != nullptr) {
    refreshSchemaState(sampleMax, hotTopN);
    schemaScanPass();
    return true;
  }
  {
    std::lock_guard l(schemaMu_);
    // Asked again under the lock, since another thread may have installed a mode after the first
    // check. In that case the derivation is skipped and the pass below runs with the installed
    // mode.
    if (schemaScanNow() == nullptr) {
      const std::int64_t n = sampleMax > 0 ? sampleMax : kSchemaSamplesDefault;
      const std::vector<std::string> recs = schemaSamples(*this, n);
      if (recs.empty()) return false;
      // These views point into recs, which must stay alive and unchanged until the derivation is
      // done.
      std::vector<std::string_view> samples(recs.begin(), recs.end());
      auto d = deriveSchemaFrom(*this, samples, hotTopN);
      if (!d) return false;
      (void)installSchemaScanLocked(std::move(d->schema), std::move(d->hot), "first enable");
      reviewed_ = schemaReviewMark{unixNow(), SchemaRequireAttrs()};
    }
  }
  // schemaMu_ is released by now, so the conversions do not hold up other users of the schema
  // lock.
  schemaScanPass();
  return true;
}

void Collection::schemaScanPass() {
  auto st = schemaScanNow();
  if (st == nullptr) return;
  (void)ColumnarizeSealed();
  (void)coverSealedSegments(*st);
  (void)convergeStaleSegments();
}

int Collection::ColumnarizeSealed() {
  auto m = BeginMaintenance();
  // Without the maintenance lock the result is 0, the same as when there was nothing to convert.
  if (!m.owns_lock()) return 0;
  return columnarizeSealedLocked();
}

int Collection::columnarizeSealedLocked() {
  auto st = schemaScanNow();
  if (!columnarModeOn()) return 0;
  const std::int64_t budget = colBudget_ == 0 ? kColBudgetDefault : colBudget_;
  // Segments are listed under the shard lock but converted after its release. A listed segment may
  // have changed by then, which is why pinIf checks it again.
  std::vector<std::vector<std::shared_ptr<Segment>>> lists(shards_.size());
  for (std::size_t i = 0; i < shards_.size(); i++) {
    Shard& sh = *shards_[i];
    std::shared_lock l(sh.mu());
    for (const auto& seg : sh.segs()) {
      if (seg && seg != sh.act() && seg->used() > 0 && seg->colNative.load() == nullptr &&
          !colSealPendingSeg(*this, *seg))
        lists[i].push_back(seg);
    }
  }
  return convertRoundRobin(
      shards_, lists, budget, false, [this] { return MaintenanceStopping(); },
      [&](std::size_t shard, const std::shared_ptr<Segment>& seg) {
        return columnarizeSealedSegment(shard, seg, st->schema, st->hot);
      });
}

int Collection::recolumnarizeStale() {
  // Checked before maintenance is claimed, so a store with conversion turned off does not contend
  // for the lock.
  if (colBudget_ < 0) return 0;
  const std::int64_t budget = colBudget_ == 0 ? kColBudgetDefault : colBudget_;
  auto m = BeginMaintenance();
  if (!m.owns_lock()) return 0;
  auto st = schemaScanNow();
  if (!columnarModeOn()) return 0;
  const staleCheck check(*this, st);
  std::vector<std::vector<std::shared_ptr<Segment>>> lists(shards_.size());
  const std::uint64_t rule = computedCapability();
  for (std::size_t i = 0; i < shards_.size() && !MaintenanceStopping(); i++) {
    Shard& sh = *shards_[i];
    std::vector<std::shared_ptr<Segment>> unchecked;
    {
      std::shared_lock l(sh.mu());
      for (const auto& seg : sh.segs()) {
        if (!seg || seg == sh.act() || seg->used() == 0 || seg->colNative.load() == nullptr) continue;
        if (check.segStale(*seg)) {
          lists[i].push_back(seg);
        } else if (seg->computedStamp.load(std::memory_order_acquire) != rule) {
          // Sampling has to read records, so these candidates are set aside and examined after the
          // shard lock is released.
          unchecked.push_back(seg);
        }
      }
    }
    // Segments converted under another computed-column rule are converted
    // again when a sample shows cells the current rule computes.
    for (const auto& seg : unchecked) {
      if (computedBehind(*this, *seg)) {
        // These go behind the stale segments in the list. The lists are worked from the end, so
        // these are reached first.
        lists[i].push_back(seg);
      } else {
        // The sample showed nothing to gain, so the segment takes the current rule's stamp and
        // later passes skip the sampling until the rule changes.
        seg->computedStamp.store(rule, std::memory_order_release);
      }
    }
  }
  return convertShardsParallel(
      shards_, lists, budget, [this] { return MaintenanceStopping(); },
      [&](std::size_t shard, const std::shared_ptr<Segment>& seg) {
        // A segment that cannot be brought up to date is not tried again
        // until another mode is installed.
        if (!columnarizeSealedSegment(shard, seg, st->schema, st->hot)) {
          seg->convergeTried.store(st->gen, std::memory_order_release);
          return false;
        }
        Shard& sh = *shards_[shard];
        std::shared_lock l(sh.mu());
        if (seg->id() < sh.segs().size() && sh.segs()[seg->id()] != nullptr) {
          // After a successful rewrite the slot may hold a new segment, so the check goes through
          // the slot and not through seg. If the new form still counts as stale, it is marked with
          // this generation; otherwise each pass would rewrite it again with the same outcome.
          const auto& now = sh.segs()[seg->id()];
          auto form = now->colblk.load();
          if (form != nullptr && check.payloadStale(*form)) now->convergeTried.store(st->gen, std::memory_order_release);
        }
        return true;
      });
}

colScanReport Collection::SchemaScanReport() const {
  colScanReport r;
  auto st = schemaScanNow();
  if (st != nullptr && st->schema != nullptr) {
    r.Enabled = true;
    r.SchemaFields = static_cast<std::int64_t>(st->schema->fields.size());
    const auto name = [this](std::uint32_t id) {
      auto [n, known] = intern_->Name(id);
      // An id without a known name appears as "?" in the schema list, which keeps one row for each
      // field. The hot list below leaves such fields out.
      return known ? std::string(n) : std::string("?");
    };
    for (int h : st->hot) {
      if (h < 0 || static_cast<std::size_t>(h) >= st->schema->fields.size()) continue;
      auto [n, known] = intern_->Name(st->schema->fields[h].id);
      if (known) r.HotFields.emplace_back(n);
    }
    const auto hot = hotIDs(*st->schema, st->hot);
    for (const adField& f : st->schema->fields) {
      r.Schema.push_back({name(f.id), std::string(adKindName(f.kind)), f.width, f.isUnsigned, hot.contains(f.id)});
    }
  }
  // Segments are counted even when no mode is installed. Staleness needs an installed state to
  // compare with, so it is tested only when there is one.
  const staleCheck check(*this, st);
  for (const auto& sh : shards_) {
    std::shared_lock l(sh->mu());
    for (const auto& seg : sh->segs()) {
      if (seg == nullptr || seg == sh->act() || seg->used() == 0) continue;
      r.SealedSegments++;
      if (seg->colNative.load() != nullptr) r.ColumnarSegments++;
      // Counted apart from the columnar ones: a segment can have a column form while its records
      // are still stored as rows, and is then covered but not columnar.
      if (seg->colblk.load() != nullptr) {
        r.CoveredSegments++;
        if (st != nullptr && check.segStale(*seg)) r.StaleSegments++;
      }
    }
  }
  // The file is read after the shard locks are released. If it cannot be read, the report goes out
  // without the change history.
  if (!dir_.empty() && fs_ != nullptr) {
    if (auto p = readBaseSchemaFile(*fs_, dir_)) r.BaseChanges = std::move(p->changes);
  }
  return r;
}

}  // namespace rovel::collections
