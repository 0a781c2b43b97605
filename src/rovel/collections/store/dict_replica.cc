/*
 * Stores copies of trained dictionaries in segment file trailers and uses them to bring back
 * dictionary files that are missing. On open, the dictionaries are loaded and checked against the
 * segment names; gaps are filled from trailers, and the open is refused if any remain. Later, a
 * replica run takes a census of the segments under their shard locks, then writes missing copies
 * and fingerprints with those locks released, holding dictReplicaMu throughout. The Collection
 * methods at the end run these checks on demand or at most once a minute, and send faults to a
 * callback or the log.
 */
#include "rovel/collections/store/dict_replica.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/crc.h"
#include "base/log.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/dict_pin.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/format/seg_trailer.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/format/zstd_codec.h"

namespace rovel::collections {

namespace {

constexpr std::uint32_t kZstdDictMagic = 0xEC30A437;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The caller whose compare-and-swap moves `last` to now runs; at most once a minute.
bool throttleOnce(std::atomic<std::int64_t>& last, std::int64_t now) {
  // Two threads may read the same old time, but the exchange succeeds for one; the other sees a
  // changed value and returns false. A gap of 59,999,999,999 ns is refused, while a full 60 s
  // passes.
  std::int64_t seen = last.load();
  if (now - seen <= 59'999'999'999) return false;
  return last.compare_exchange_strong(seen, now);
}

// A snapshot of one segment that can take trailer copies, filled under the shard lock and used
// after its release. The shared pointer keeps the segment object alive meanwhile. After a
// successful write, carries and fingerprinted must be updated here as well as in the segment, or
// the same run would work from stale facts.
struct carrier {
  std::size_t shard = 0;
  std::shared_ptr<Segment> seg;
  std::string path;
  std::uint64_t used = 0;
  std::uint64_t rank = 0;
  std::uint32_t dictID = 0;
  bool fingerprinted = false;
  std::set<std::uint32_t> carries;
};

// What one replica run knows about the collection. inUse and copies cover all segments seen,
// including those that cannot be written to; carriers lists just the ones that can.
struct dictCensus {
  std::set<std::uint32_t> inUse;
  std::map<std::uint32_t, int> copies;
  std::map<std::uint32_t, std::set<std::size_t>> shardsCarrying;
  std::vector<carrier> carriers;
};

dictCensus takeDictCensus(Collection& c, const dictReg& reg) {
  dictCensus cen;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    Shard& sh = c.shard(i);
    // Shards are locked one after another, so the census is not a single instant across the
    // collection.
    std::shared_lock lock(sh.mu());
    for (const auto& seg : sh.segs()) {
      if (!seg) continue;
      // A codec the registry does not know counts as the base codec, so it asks for no copies.
      const std::uint32_t id = reg.idFor(seg->codec()).value_or(0);
      if (id != 0) cen.inUse.insert(id);
      for (std::uint32_t d : seg->carriedDicts) {
        cen.copies[d]++;
        cen.shardsCarrying[d].insert(i);
      }
      // The active segment, and segments without a file or without data, take no copies. This test
      // comes after the counting above, so dictionaries they use or carry are still included.
      if (seg == sh.act() || !seg->persistent() || seg->path().empty() || seg->used() == 0)
        continue;
      carrier k;
      k.shard = i;
      k.seg = seg;
      k.path = seg->path();
      k.used = seg->used();
      k.rank = seg->maxSeq();
      k.dictID = id;
      k.fingerprinted = seg->fingerprinted;
      k.carries.insert(seg->carriedDicts.begin(), seg->carriedDicts.end());
      cen.carriers.push_back(std::move(k));
    }
  }
  // Segments with the highest sequence numbers come first, so they are offered copies first; ties
  // keep shard order.
  std::stable_sort(cen.carriers.begin(), cen.carriers.end(),
                   [](const carrier& a, const carrier& b) { return a.rank > b.rank; });
  return cen;
}

// Keeps carriedDicts sorted and free of duplicates, which the binary search relies on. The
// exclusive lock is needed because the census reads the list under a shared one.
void noteCarried(Shard& sh, Segment& seg, std::uint32_t id) {
  std::unique_lock lock(sh.mu());
  auto& v = seg.carriedDicts;
  auto it = std::lower_bound(v.begin(), v.end(), id);
  if (it == v.end() || *it != id) v.insert(it, id);
}

void noteFingerprinted(Shard& sh, Segment& seg) {
  std::unique_lock lock(sh.mu());
  seg.fingerprinted = true;
}

// Adds copies of one dictionary until the target is met, spreading them over shards first. Pass 0
// takes shards without a copy, and pass 1 accepts any carrier that lacks one. With a target of 2
// and one copy in shard 0, pass 0 skips shard 0 and tries shard 1; if no carrier there takes it,
// pass 1 may put the second copy in another segment of shard 0.
void topUpDictReplica(Collection& c, base::Fs& fs, const dictReg& reg, std::uint32_t id,
                      dictCensus& cen, DictReplicaState& st) {
  const DictPinPtr pin = reg.pinFor(id);
  if (!pin) {
    st.Err = base::Errorf("collections: dictionary {} has no file to copy", id);
    return;
  }
  for (int pass = 0; pass < 2 && st.Copies < st.Target; pass++) {
    for (carrier& k : cen.carriers) {
      if (st.Copies >= st.Target) break;
      if (pass == 0 && cen.shardsCarrying[id].contains(k.shard)) continue;
      if (k.carries.contains(id)) continue;
      // A failed write is remembered and the next carrier is tried. The segment is marked as
      // carrying the dictionary after the write succeeds, so a failure leaves it eligible for a
      // later run.
      if (auto w = addDictReplica(fs, k.path, k.used, id, pin->dict); !w) {
        st.Err = w.error();
        continue;
      }
      noteCarried(c.shard(k.shard), *k.seg, id);
      k.carries.insert(id);
      // Updating the set during pass 0 makes the remaining carriers of this shard wait for pass 1.
      cen.shardsCarrying[id].insert(k.shard);
      cen.copies[id]++;
      st.Copies++;
      st.Written++;
      // An earlier failure is dropped once another carrier takes the copy. If the target is still
      // missed with no later failure, the shortfall message below is reported instead.
      st.Err.reset();
    }
  }
  if (st.Copies < st.Target && !st.Err) {
    st.Err = base::Errorf("collections: only {} of {} segments can carry dictionary {}", st.Copies,
                          st.Target, id);
  }
}

void recordDictFingerprints(Collection& c, base::Fs& fs, const dictReg& reg, dictCensus& cen) {
  int written = 0;
  for (carrier& k : cen.carriers) {
    // The limit counts fingerprints written, not segments looked at. Segments left over, or whose
    // write failed, stay unmarked and are tried again in a later run.
    if (written >= kMaxFingerprintsPerRun) break;
    if (k.fingerprinted || k.dictID == 0) continue;
    const DictPinPtr pin = reg.pinFor(k.dictID);
    if (!pin) continue;
    if (!addDictFingerprint(fs, k.path, k.used, k.dictID, pin->dict)) continue;
    noteFingerprinted(c.shard(k.shard), *k.seg);
    k.fingerprinted = true;
    written++;
  }
}

}  // namespace

// Counts directories named 0, 1, 2 and so on up to the first gap: with 0, 1 and 3 present the
// result is 2. A failed Stat or a plain file also ends the count.
int countShardDirs(base::Fs& fs, const std::string& storeDir) {
  int n = 0;
  for (;; n++) {
    auto st = fs.Stat(storeDir + "/" + std::to_string(n));
    if (!st || !st->isDir) return n;
  }
}

// Decides whether trailer bytes may stand in for dictionary id. For id 5 a stamp of 0x01000005
// passes and 0x01000007 is refused, while a value below kDictStampBase is unstamped and passes
// under any id. The size test must come first because eight bytes are read, and the id limit keeps
// the addition from wrapping. The codec built at the end is thrown away; it proves that the bytes
// load.
bool usableDictReplica(std::string_view b, std::uint32_t id) {
  if (b.size() < 8 || LoadU32(b.data()) != kZstdDictMagic) return false;
  const std::uint32_t stamp = LoadU32(b.data() + 4);
  if (stamp >= kDictStampBase && (id > kMaxDictID || stamp != id + kDictStampBase)) return false;
  return NewZSTDCodec(b).has_value();
}

// Searches shard by shard for a usable copy of each wanted id and stops once all are found. The
// first usable copy wins. Unreadable directories and segments without a valid trailer are passed
// over, so an id absent from the result simply had no copy that could be used.
std::map<std::uint32_t, foundReplica> sweepDictReplicas(base::Fs& fs, const std::string& storeDir,
                                                        int shardCount,
                                                        const std::set<std::uint32_t>& wanted) {
  std::map<std::uint32_t, foundReplica> found;
  if (wanted.empty()) return found;
  for (int i = 0; i < shardCount && found.size() < wanted.size(); i++) {
    const std::string dir = storeDir + "/" + std::to_string(i);
    auto entries = fs.ListDir(dir);
    if (!entries) continue;
    for (const base::DirEntry& e : *entries) {
      if (found.size() >= wanted.size()) break;
      if (e.isDir || !endsWith(e.name, ".dat")) continue;
      const std::string path = dir + "/" + e.name;
      segTrailer t;
      if (readSegTrailerState(fs, path, t) != TrailerState::kValid) continue;
      for (std::uint32_t id : t.dictReplicaIDs()) {
        if (!wanted.contains(id) || found.contains(id)) continue;
        for (const segTrailerSection& s : t.sections) {
          // A replica section holds the id in its first four bytes and the dictionary after them,
          // so a body of four bytes or fewer carries nothing.
          if (s.id != kSecDictReplica || s.body.size() <= 4 || LoadU32(s.body.data()) != id)
            continue;
          const std::string_view bytes = s.body.substr(4);
          // The bytes are copied because the trailer they are read from lasts for this one file.
          // An unusable copy leaves the id unfound, so later segments are still searched.
          if (usableDictReplica(bytes, id)) found[id] = foundReplica{std::string(bytes), path};
          break;  // only the first section of an id is tried
        }
      }
    }
  }
  return found;
}

int restoreDictsFromSegments(base::Fs& fs, const std::string& storeDir, int shardCount,
                             dictReg& reg, const std::vector<std::uint32_t>& ids,
                             const std::function<void(const DictFault&)>& report) {
  // The set drops duplicates and the base id, which has no file to restore.
  std::set<std::uint32_t> wanted;
  for (std::uint32_t id : ids)
    if (id != 0) wanted.insert(id);
  auto found = sweepDictReplicas(fs, storeDir, shardCount, wanted);
  int restored = 0;
  for (const auto& [id, rep] : found) {
    const std::string path = storeDir + "/dicts/" + std::to_string(id) + ".zst";
    // The file is written before the codec is installed, so an id whose write fails stays
    // unregistered and still shows up as missing in the caller's second coverage check.
    if (!writeDictFile(fs, path, rep.dict)) continue;
    auto codec = BuildZstdCodec(rep.dict);
    if (!codec) continue;
    reg.install(id, std::move(*codec));
    // Failing to pin does not undo the restore: the codec serves reads, but topUpDictReplica
    // cannot copy the dictionary while it has no pin.
    if (auto pin = pinDictFile(fs, path)) reg.setPin(id, std::move(*pin));
    DictFault f;
    f.ID = id;
    f.Path = path;
    f.Kind = DictFaultKind::kMissing;
    f.Repaired = true;
    f.From = rep.from;
    if (report) report(f);
    restored++;
  }
  return restored;
}

std::vector<DictReplicaState> ensureDictReplicas(Collection& c) {
  storeDictState* sd = c.dictState();
  if (sd == nullptr) return {};
  // Serialises whole runs. Two at once could take the same census and both add copies for the same
  // shortfall.
  std::lock_guard lock(sd->dictReplicaMu);
  dictCensus cen = takeDictCensus(c, sd->reg);
  std::vector<DictReplicaState> out;
  for (std::uint32_t id : cen.inUse) {
    DictReplicaState st;
    st.ID = id;
    // An id with no copies yet gets an entry of 0 here.
    st.Copies = cen.copies[id];
    if (st.Copies < st.Target) topUpDictReplica(c, sd->fs, sd->reg, id, cen, st);
    out.push_back(std::move(st));
  }
  recordDictFingerprints(c, sd->fs, sd->reg, cen);
  return out;
}

// Builds the dictionary state for a collection being opened and hands it over as the last step, so
// a refused open leaves the collection without it. Dictionaries must be loaded before coverage is
// checked, and coverage is checked again after a restore because some ids may have had no usable
// copy.
base::Status openDicts(Collection& c, base::Fs& fs, const std::string& storeDir,
                       const Codec* base) {
  auto d = std::make_unique<storeDictState>(fs, base);
  auto highest = d->reg.loadDicts(storeDir + "/dicts");
  if (!highest) return std::unexpected(base::Error::Wrap("load dictionaries", highest.error()));
  const int shards = static_cast<int>(c.shardCount());
  auto missing = verifyDictCoverage(fs, storeDir, shards, d->reg);
  if (missing) {
    const int restored = restoreDictsFromSegments(
        fs, storeDir, shards, d->reg, missing->IDs,
        [&c](const DictFault& f) { c.reportDictFault(f.error()); });
    if (restored > 0) missing = verifyDictCoverage(fs, storeDir, shards, d->reg);
    if (missing) {
      // A file that is there but fails its check is damaged, not missing:
      // the refusal says which and why.
      const auto damaged = d->reg.damaged();
      // The first damaged id ends the open with its own message; when none of the missing ids is
      // damaged, the general missing error is returned below.
      for (std::uint32_t id : missing->IDs) {
        auto it = damaged.find(id);
        if (it == damaged.end()) continue;
        auto ex = missing->Example.find(id);
        return std::unexpected(base::Error::WithCauses(
            fmt::format("{}: dictionary file {}; segment files need it (e.g. {}) and none carries a copy "
                        "to restore it from: put a good copy back (dicts/attic, dicts/backup or a backup of "
                        "the database) to open the table",
                        ErrMissingDictionary.message(), it->second,
                        ex == missing->Example.end() ? std::string() : std::string(base::BaseName(ex->second))),
            {ErrMissingDictionary}));
      }
      return std::unexpected(missing->error());
    }
  }
  // The highest id loaded becomes the codec for new writes; 0 means no trained dictionary was
  // loaded and leaves the write codec alone.
  if (*highest != 0) {
    if (const Codec* w = d->reg.codecFor(*highest)) c.setWriteCodecForOpen(w);
  }
  // Moving the pointer leaves the registry where it is, so the codec pointer handed out just above
  // stays valid.
  c.setDictStateForOpen(std::move(d));
  return {};
}

storeDictState::storeDictState(base::Fs& f, const Codec* base) : fs(f), reg(f, base) {}

// A clock set in now takes the place of the system clock, which lets the once-a-minute limits run
// on supplied time.
std::int64_t storeDictState::clock() const { return now ? now() : unixNanos(); }

// ---- the store's entry points ----

void Collection::setDictStateForOpen(std::unique_ptr<storeDictState> d) { dicts_ = std::move(d); }

void Collection::reportDictFault(const base::Error& err) const {
  if (onDictFault_) {
    onDictFault_(err);
    return;
  }
  base::LogWarn(err.message());
}

std::vector<DictFault> Collection::VerifyDictFiles() {
  if (dicts_ == nullptr) return {};
  // An explicit check ignores the limit but records its time first, so the periodic check waits a
  // minute from here.
  dicts_->lastDictVerify.store(dicts_->clock());
  auto faults = dicts_->reg.verifyFiles();
  for (const DictFault& f : faults) reportDictFault(f.error());
  return faults;
}

void Collection::maybeVerifyDictFiles() {
  if (dicts_ == nullptr || !throttleOnce(dicts_->lastDictVerify, dicts_->clock())) return;
  for (const DictFault& f : dicts_->reg.verifyFiles()) reportDictFault(f.error());
}

std::vector<DictReplicaState> Collection::EnsureDictReplicas() {
  if (dicts_ == nullptr) return {};
  // As with the file check, an explicit run pushes back the next periodic one.
  dicts_->lastDictReplica.store(dicts_->clock());
  return ensureDictReplicas(*this);
}

void Collection::maybeEnsureDictReplicas() {
  if (dicts_ == nullptr || !throttleOnce(dicts_->lastDictReplica, dicts_->clock())) return;
  (void)ensureDictReplicas(*this);
}

// Reports the mismatches gathered per dictionary id, each with its segment count and one example,
// then clears them so that a second call does not repeat them.
void Collection::reportDictMismatches() {
  if (dicts_ == nullptr) return;
  for (const auto& [id, t] : dicts_->dictMismatch) {
    DictFault f;
    f.ID = id;
    f.Kind = DictFaultKind::kMismatch;
    f.Segments = t.segments;
    f.From = t.example;
    f.Path = dir_ + "/dicts/" + std::to_string(id) + ".zst";
    reportDictFault(f.error());
  }
  dicts_->dictMismatch.clear();
}

}  // namespace rovel::collections
