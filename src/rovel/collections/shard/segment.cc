/*
 * Implements an append-only arena of frames held in plain memory, in a shared file mapping, or
 * staged in memory until the first sync moves it into its file. An append reserves room, writes
 * the frame and then advances used_, which is the point where readers may see it. Flushing writes
 * from the synced mark up to used_. Pins delay the release of a persistent segment: retire and
 * closeUnmap record what is wanted, and the last unpin carries it out if pins were still held.
 * reaped_, set under reapMu_, lets just one party do that release.
 */
#include "rovel/collections/shard/segment.h"

#include <sys/mman.h>

#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/txn_mark.h"

namespace rovel::collections {

// Gives null until the segment has a key index; the first call after that builds the filter from
// the index, and later calls reuse it.
const BloomFilter* Segment::bloom() {
  const KeyIndex* idx = keyIdx.load();
  if (idx == nullptr) return nullptr;
  if (const BloomFilter* f = keyBloom_.load()) return f;
  // Two readers may build it at once; both build the same filter.
  keyBloom_.store(std::make_unique<const BloomFilter>(BloomFilter::Build(*idx)));
  return keyBloom_.load();
}

std::shared_ptr<Segment> Segment::NewMemory(std::uint32_t id, std::uint64_t size,
                                            const Codec* codec, bool pinReap) {
  std::shared_ptr<Segment> s(new Segment(id, codec));
  s->cap_ = ArenaSize(size);
  s->pinReap_ = pinReap;
  if (s->cap_ >= kHugePage) {
    // Large arenas come zeroed from the kernel, page by page as they are
    // written, and ask for huge pages: random reads over many segments then
    // miss the TLB far less often.
    const std::size_t len = (s->cap_ + kHugePage - 1) / kHugePage * kHugePage;
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      (void)::madvise(p, len, MADV_HUGEPAGE);
      s->anon_ = base::Mapping{static_cast<char*>(p), len};
      s->data_ = static_cast<char*>(p);
      return s;
    }
  }
  // Also the way out when the mapping failed. Words of 64 bits keep the arena 8-byte aligned, and
  // make_unique zeroes them; the division relies on cap_ being a multiple of 8.
  s->raw_ = std::make_unique<std::uint64_t[]>(s->cap_ / 8);
  s->data_ = reinterpret_cast<char*>(s->raw_.get());
  return s;
}

namespace {

// Creates path exclusively with cap bytes reserved (fallocate, or ftruncate
// where the file system has none) and returns its open descriptor; on a
// failure after the create the file is removed again.
base::Result<int> createReserved(base::Fs& fs, const std::string& path, std::uint64_t cap) {
  VELMAR_ASSIGN_OR_RETURN(int fd,
                          fs.Open(path, base::kReadWrite | base::kCreate | base::kExclusive, 0644));
  // Errors of the cleanup itself are dropped, so the caller sees the one that stopped the
  // creation.
  auto fail = [&](base::Error err) -> base::Result<int> {
    (void)fs.Close(fd);
    (void)fs.Unlink(path);
    return std::unexpected(std::move(err));
  };
  // Segment numbers restart at the highest file, so an older segment's
  // sidecar may still lie under the new name: it describes other bytes.
  if (const std::string idx = path + ".idx"; fs.Exists(idx)) {
    if (auto r = fs.Unlink(idx); !r) return fail(base::Error::Wrap("remove stale sidecar " + idx, r.error()));
  }
  if (auto r = fs.Fallocate(fd, cap); !r) {
    // Only a missing fallocate leads to ftruncate. Another error, such as a full disk, must end
    // the creation, because ftruncate could succeed without reserving any blocks.
    if (!base::Is(r.error(), base::ErrNotSupported))
      return fail(base::Error::Wrap("reserve segment " + path, r.error()));
    if (auto t = fs.Truncate(fd, cap); !t)
      return fail(base::Error::Wrap("reserve segment " + path, t.error()));
  }
  return fd;
}

}  // namespace

base::Result<std::shared_ptr<Segment>> Segment::NewMmap(base::Fs& fs, std::uint32_t id,
                                                        std::uint64_t size, const Codec* codec,
                                                        std::string path) {
  const std::uint64_t cap = ArenaSize(size);
  VELMAR_ASSIGN_OR_RETURN(int fd, createReserved(fs, path, cap));
  // A mapping outlives its descriptor, so the descriptor is closed whether or not Map succeeded.
  auto m = fs.Map(fd, cap, true);
  (void)fs.Close(fd);
  if (!m) {
    (void)fs.Unlink(path);
    return std::unexpected(base::Error::Wrap("mmap " + path, m.error()));
  }
  return FromMapping(fs, id, codec, *m, std::move(path));
}

// Appends go to anonymous memory while the reserved file waits behind stageFd_; the first flush or
// msyncRange copies them over and makes the segment an ordinary file mapping.
base::Result<std::shared_ptr<Segment>> Segment::NewStaged(base::Fs& fs, std::uint32_t id,
                                                           std::uint64_t size, const Codec* codec,
                                                           std::string path) {
  const std::uint64_t cap = ArenaSize(size);
  const std::uint64_t page = base::PageSize();
  // Rounded up to whole pages: with 4096-byte pages, 10000 bytes become 12288. cap_ keeps the
  // unrounded size.
  const std::size_t len = (cap + page - 1) / page * page;
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::unexpected(base::Error::New("collections: no memory for segment " + path));
  // Reserved now, so that a full disk shows before anything is copied.
  auto fd = createReserved(fs, path, cap);
  // No segment owns the memory yet, so it must be unmapped by hand here.
  if (!fd) {
    ::munmap(p, len);
    return std::unexpected(fd.error());
  }
  std::shared_ptr<Segment> s(new Segment(id, codec));
  s->fs_ = &fs;
  s->anon_ = base::Mapping{static_cast<char*>(p), len};
  s->data_ = s->anon_.addr;
  s->cap_ = cap;
  s->persistent_ = true;
  s->path_ = std::move(path);
  s->stageFd_ = *fd;
  return s;
}

// Copies the used bytes into the file and switches data_ to a mapping of it. If the write or the
// map fails, the staged memory stays in use and a later call can try again. Pointers into the old
// arena are invalid once this succeeds.
base::Status Segment::spill() {
  if (stageFd_ < 0 || anon_.addr == nullptr) return {};
  const std::uint64_t n = used();
  VELMAR_TRY(fs_->WriteAt(stageFd_, 0, std::string_view(data_, static_cast<std::size_t>(n))));
  VELMAR_ASSIGN_OR_RETURN(base::Mapping m, fs_->Map(stageFd_, static_cast<std::size_t>(cap_), true));
  map_ = m;
  // Must point at the file mapping before the anonymous memory goes away.
  data_ = m.addr;
  ::munmap(anon_.addr, anon_.len);
  anon_ = {};
  return {};
}

base::Status Segment::syncStaged() {
  VELMAR_TRY(spill());
  // On failure stageFd_ stays open, so the next flush comes back here; spill then returns at once
  // because anon_ is already empty.
  VELMAR_TRY(fs_->Fsync(stageFd_));
  (void)fs_->Close(stageFd_);
  stageFd_ = -1;
  return {};
}

// The segment takes over the mapping, but keeps only a pointer to fs, which must outlive it
// because the destructor may still unmap through it.
std::shared_ptr<Segment> Segment::FromMapping(base::Fs& fs, std::uint32_t id, const Codec* codec,
                                              base::Mapping m, std::string path) {
  std::shared_ptr<Segment> s(new Segment(id, codec));
  s->fs_ = &fs;
  s->map_ = m;
  s->data_ = m.addr;
  s->cap_ = m.len;
  s->persistent_ = true;
  s->path_ = std::move(path);
  return s;
}

// Takes ownership of fd and closes it on success and failure alike. Unlike NewMmap it leaves the
// file in place when mapping fails, since the file was there before.
base::Result<std::shared_ptr<Segment>> Segment::OpenMmap(base::Fs& fs, std::uint32_t id,
                                                         const Codec* codec, int fd,
                                                         std::uint64_t size, std::string path) {
  auto m = fs.Map(fd, size, true);
  (void)fs.Close(fd);
  if (!m) return std::unexpected(base::Error::Wrap("mmap fd", m.error()));
  return FromMapping(fs, id, codec, *m, std::move(path));
}

Segment::~Segment() {
  // Nobody can hold a pin any more; a mapping left over (no close, no retire)
  // is released without a flush.
  if (persistent_ && !reaped_ && map_.addr != nullptr) (void)fs_->Unmap(map_);
  if (stageFd_ >= 0) (void)fs_->Close(stageFd_);
  if (anon_.addr != nullptr) ::munmap(anon_.addr, anon_.len);
}

// Only checks for room and returns the current end; used_ moves when the caller publishes its
// frame. Appends must therefore not run at the same time, or two would get the same offset.
std::optional<std::uint32_t> Segment::reserve(std::uint64_t len) {
  const std::uint64_t at = used_.load(std::memory_order_relaxed);
  // Testing len first keeps cap_ - len from wrapping. With cap_ 4096 and at 4000, a length of 96
  // fits (4000 > 4000 is false) and 104 does not (4000 > 3992).
  if (len > cap_ || at > cap_ - len) return std::nullopt;
  return static_cast<std::uint32_t>(at);
}

// A minSeq_ of 0 means no sequence noted yet. The separate load and store rely on appends being
// made one at a time.
void Segment::noteSeq(std::uint64_t seq) {
  const std::uint64_t mn = minSeq_.load(std::memory_order_relaxed);
  if (mn == 0 || mn > seq) minSeq_.store(seq, std::memory_order_relaxed);
  if (maxSeq_.load(std::memory_order_relaxed) < seq) maxSeq_.store(seq, std::memory_order_relaxed);
}

// Unlike noteSeq this may race with itself: a failed exchange reloads cur, and the loop ends once
// the stored maximum is at least sup.
void Segment::raiseMaxSup(std::uint64_t sup) {
  std::uint64_t cur = maxSup_.load(std::memory_order_relaxed);
  while (cur < sup && !maxSup_.compare_exchange_weak(cur, sup, std::memory_order_relaxed)) {
  }
}

std::optional<std::uint32_t> Segment::appendFlagged(std::uint64_t seq, std::uint32_t chainSeg,
                                                    std::uint32_t chainOff, std::string_view key,
                                                    std::uint32_t flags, std::string_view body) {
  if (!CheckFrameFits(key.size(), body.size())) return std::nullopt;
  const std::uint64_t len = FrameLen(key.size(), body.size());
  auto off = reserve(len);
  if (!off) return std::nullopt;
  WriteFrame(data_ + *off, seq, chainSeg, chainOff, key, flags, body, persistent_);
  // Remembered so that appendCol can refuse a column payload that does not admit raw records.
  if (!(flags & kFlagNotData) && (flags & kFlagRaw)) holdsRaw_ = true;
  noteSeq(seq);
  // Publish the frame only once it is whole.
  used_.store(*off + len, std::memory_order_release);
  return off;
}

bool Segment::appendMarkerBody(std::uint64_t seq, std::string_view body) {
  const std::uint64_t len = FrameLen(0, body.size());
  if (len > kMaxFrameLen) return false;
  auto off = reserve(len);
  if (!off) return false;
  WriteFrame(data_ + *off, seq, kNoSeg, 0, {}, kFlagsMarker, body, persistent_);
  noteSeq(seq);
  // Counted as dead from the start, while a record's bytes become dead only once it is superseded.
  addDead(static_cast<std::int64_t>(len));
  used_.store(*off + len, std::memory_order_release);
  return true;
}

std::optional<std::uint32_t> Segment::appendDict(std::string_view body) {
  const std::uint64_t len = FrameLen(0, body.size());
  if (len > kMaxFrameLen) return std::nullopt;
  auto off = reserve(len);
  if (!off) return std::nullopt;
  // Written with sequence 0 and without noteSeq, which would otherwise put minSeq_ back to its
  // unset value.
  WriteFrame(data_ + *off, 0, kNoSeg, 0, {}, kFlagsDict, body, persistent_);
  addDead(static_cast<std::int64_t>(len));
  used_.store(*off + len, std::memory_order_release);
  return off;
}

bool Segment::appendCol(std::string_view payload) {
  if (holdsRaw_ && !colPayloadAdmitsRaw(payload)) return false;
  const std::uint64_t len = FrameLen(0, payload.size());
  if (len > kMaxFrameLen) return false;
  auto off = reserve(len);
  if (!off) return false;
  WriteFrame(data_ + *off, 0, kNoSeg, 0, {}, kFlagsColPayload, payload, persistent_);
  addDead(static_cast<std::int64_t>(len));
  used_.store(*off + len, std::memory_order_release);
  return true;
}

// Copies a record from another arena under a new body and flags. Key, sequence and superseding
// sequence come from the source frame, while the chain link is reset to kNoSeg because the old one
// is not carried over.
std::optional<std::uint32_t> Segment::appendRawRecordFlags(std::string_view src,
                                                           std::uint32_t srcOff,
                                                           std::string_view body,
                                                           std::uint32_t flags) {
  auto key = recKey(src, srcOff);
  if (!key) return std::nullopt;
  const std::uint64_t seq = LoadU64(src.data() + srcOff + kOffSeq);
  const std::uint64_t sup = LoadSup(src.data(), srcOff);
  auto off = appendFlagged(seq, kNoSeg, 0, *key, flags, body);
  if (!off) return std::nullopt;
  char* f = data_ + *off;
  StoreU64(f + kOffSup, sup);
  if (persistent_) {
    // The checksum lies behind the header, the key, four more bytes and the body: a 10-byte key
    // and a 100-byte body put it at kFrameHeader + 114.
    const std::size_t end = kFrameHeader + key->size() + 4 + body.size();
    StoreU32(f + end, recCRC(f, end));
  }
  // A copy that arrives already superseded will not pass through supersede, so its dead bytes and
  // maximum are booked here.
  if (sup != kSupCurrent) {
    addDead(static_cast<std::int64_t>(LoadU32(f + kOffFrameLen)));
    raiseMaxSup(sup);
  }
  return off;
}

bool Segment::supersede(std::uint32_t off, std::uint64_t seq) {
  // The value before the exchange tells whether the frame was still current. A repeated call
  // returns false, so the same frame is not counted as dead twice.
  if (ExchangeSup(data_, off, seq) != kSupCurrent) return false;
  addDead(static_cast<std::int64_t>(LoadU32(data_ + off + kOffFrameLen)));
  raiseMaxSup(seq);
  return true;
}

void Segment::forEachCarriedMarker(
    const std::function<void(std::uint64_t, std::string_view)>& visit) const {
  const std::uint64_t end = used();
  std::uint64_t off = 0;
  while (off < end && end - off >= kFrameHeader) {
    const char* f = data_ + off;
    const std::uint32_t len = LoadU32(f + kOffFrameLen);
    // A zero length would loop for ever, and one past the end would lead outside the used bytes.
    // With 80 bytes left, a length of 80 is accepted and 88 ends the walk.
    if (len == 0 || len % 8 != 0 || len > end - off) break;
    if (IsMarker(LoadU32(f + kOffFlags))) {
      RecBody b = recBody(std::string_view(data_, end), static_cast<std::uint32_t>(off), codec_);
      visit(LoadU64(f + kOffSeq), b.body);
    }
    off += len;
  }
}

// Walks the frames in append order and stops at the first delete marker with a sequence strictly
// greater than seq; txnOnly accepts only keys that pass IsTxnMarkKey.
bool Segment::holdsDeleteMarkerAbove(std::uint64_t seq, bool txnOnly) const {
  bool found = false;
  const std::string_view a(data_, used());
  std::uint64_t off = 0;
  while (!found && off < a.size() && a.size() - off >= kFrameHeader) {
    const char* f = data_ + off;
    const std::uint32_t len = LoadU32(f + kOffFrameLen);
    if (len == 0 || len % 8 != 0 || len > a.size() - off) break;
    if (LoadU64(f + kOffSeq) > seq) {
      const auto key = recDeleteMarkerKey(a, static_cast<std::uint32_t>(off));
      found = key && (!txnOnly || IsTxnMarkKey(*key));
    }
    off += len;
  }
  return found;
}

base::Status Segment::flush() {
  if (!persistent_) return {};
  if (stageFd_ >= 0) {
    // Even with no frame: the segment must become its file's mapping.
    VELMAR_TRY(syncStaged());
    setSynced(used());
    return {};
  }
  // Read once, so frames appended during the msync lie beyond the new synced mark and are left for
  // the next flush. The mark moves only after success, so a failed range is tried again.
  const std::uint64_t to = used();
  const std::uint64_t from = synced();
  if (from >= to) return {};
  VELMAR_TRY(msyncRange(from, to));
  setSynced(to);
  return {};
}

// Does not move the synced mark; that is left to the caller. A staged segment ignores the range
// and is synced as a whole.
base::Status Segment::msyncRange(std::uint64_t from, std::uint64_t to) {
  if (!persistent_ || from >= to) return {};
  if (stageFd_ >= 0) return syncStaged();
  const std::uint64_t page = base::PageSize();
  // msync needs a page-aligned start. With 4096-byte pages, 5000 to 9000 becomes start 4096 and
  // length 4904.
  const std::uint64_t start = from / page * page;
  return fs_->Msync(map_, start, to - start);
}

base::Status Segment::msyncAppended(std::uint64_t from, std::uint64_t to) {
  if (persistent_ && stageFd_ < 0 && from < to && to <= map_.len) {
    // Every mapping comes from a file mapped shared, so its bytes live in the
    // page cache and dropping the pages loses none of them; advice only, so
    // a refusal just leaves them mapped.
    const std::uint64_t page = base::PageSize();
    // The end is rounded down so that the page still being appended to stays mapped: 5000 to 13000
    // drops 4096 up to 12288 and keeps the rest.
    const std::uint64_t start = from / page * page, end = to / page * page;
    if (end > start) (void)::madvise(map_.addr + start, end - start, MADV_DONTNEED);
  }
  return msyncRange(from, to);
}

void Segment::pin() {
  // unpin makes the same test, so the answer must not change between a pin and its release, or the
  // count would go wrong.
  if (!pinnable()) return;
  // Without the lock: a pin is taken only where the segment cannot be reaped
  // meanwhile (listed in its shard under the shard's lock, or beside another
  // pin), so only the release of the last one has a decision to make.
  refs_.fetch_add(1, std::memory_order_acq_rel);
}

void Segment::unpin() {
  if (!pinnable()) return;
  // The decision is made under the lock but carried out after it is released, because the release
  // paths take reapMu_ again to fetch the hooks.
  enum { kNothing, kReap, kUnmap, kStale } act = kNothing;
  // Every reader of a busy segment pins and unpins it: those that are not the
  // last leave the lock alone.
  for (int r = refs_.load(std::memory_order_acquire); r > 1;) {
    if (refs_.compare_exchange_weak(r, r - 1, std::memory_order_acq_rel)) return;
  }
  {
    std::lock_guard lock(reapMu_);
    // A new pin may have arrived since the loop saw a count of 1; then this was not the last one
    // and there is nothing to do.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
    // Retirement is tested before closing: a segment marked for both has its file removed, not
    // merely unmapped.
    if (retired_ && !reaped_) {
      reaped_ = true;
      act = kReap;
    } else if (closing_ && !reaped_) {
      reaped_ = true;
      act = kUnmap;
    } else if (!staleUnmaps_.empty()) {
      // Most last unpins find nothing waiting: spare them the second lock.
      act = kStale;
    }
  }
  if (act == kReap) (void)reapAndHook();
  if (act == kUnmap) (void)unmapAndHook();
  if (act == kStale) releaseStale();
}

// Gives a retired segment's file the retired suffix while pins still keep it mapped, which a
// rename does not disturb. Returns false, without an error, when the segment is not retired, is
// already reaped or has no file.
base::Result<bool> Segment::renameRetired() {
  std::string dir;
  {
    std::lock_guard lock(reapMu_);
    if (!persistent_ || path_.empty() || reaped_ || !retired_) return false;
    const std::string to = path_ + std::string(kRetiredSuffix);
    VELMAR_TRY(fs_->Rename(path_, to));
    // The reaper reads the path only after it has marked the segment
    // reaped under this lock, so it sees the new name.
    path_ = to;
    const auto slash = path_.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : path_.substr(0, slash);
  }
  // Done outside the lock, so that a last unpin need not wait for the disk. If it fails, the file
  // and path_ already carry the new name.
  VELMAR_TRY(fs_->SyncDir(dir));
  return true;
}

// True hands the caller the duty to call reapAndHook: reaped_ is already set, so neither a later
// unpin nor the destructor will unmap the segment. False with pins held means the last unpin will
// do it.
bool Segment::retire() {
  if (!pinnable()) return false;
  std::lock_guard lock(reapMu_);
  retired_ = true;
  if (refs_ > 0 || reaped_) return false;
  reaped_ = true;
  return true;
}

base::Status Segment::closeUnmap() {
  if (!pinnable()) return {};
  {
    std::lock_guard lock(reapMu_);
    if (reaped_) return {};
    // With pins held this reports success at once; the last unpin unmaps later, and an error at
    // that point reaches nobody.
    if (refs_ > 0) {
      closing_ = true;
      return {};
    }
    reaped_ = true;
  }
  return unmapAndHook();
}

bool Segment::isReaped() const {
  std::lock_guard lock(reapMu_);
  return reaped_;
}

int Segment::refs() const {
  std::lock_guard lock(reapMu_);
  return refs_;
}

// Writes back what is unsynced and drops the mapping, leaving the file on disk. A failed flush
// does not stop the unmapping, and the first error is the one returned.
base::Status Segment::unmap() {
  if (!persistent_) return {};
  base::Status first = flush();
  if (map_.addr == nullptr) return first;
  auto un = fs_->Unmap(map_);
  map_ = {};
  if (first && !un) first = std::move(un);
  return first;
}

// Skips the flush, since the file is about to be deleted. Each step runs even if an earlier one
// failed, and the first error is returned, except that a failure to remove the sidecar is ignored.
base::Status Segment::reap(bool syncDir) {
  if (!persistent_) return {};
  base::Status first;
  if (map_.addr != nullptr) first = fs_->Unmap(map_);
  map_ = {};
  if (stageFd_ >= 0) {
    (void)fs_->Close(stageFd_);
    stageFd_ = -1;
  }
  if (!path_.empty()) {
    auto rm = fs_->Unlink(path_);
    if (first && !rm) first = std::move(rm);
    (void)fs_->Unlink(path_ + ".idx");
    // The removal must outlast a crash, or the segment's records come back
    // at the next open.
    if (rm && syncDir) {
      const auto slash = path_.rfind('/');
      auto st = fs_->SyncDir(slash == std::string::npos ? std::string(".") : path_.substr(0, slash));
      if (first && !st) first = std::move(st);
    }
  }
  return first;
}

base::Status Segment::unmapAndHook() {
  auto st = unmap();
  runReapHook();
  return st;
}

// The hooks run after the unmap and whatever its status, so what they release is not kept by a
// failed unlink.
base::Status Segment::reapAndHook(bool syncDir) {
  auto st = reap(syncDir);
  runReapHook();
  return st;
}

// Replaces the hook without running the old one; swapSidecarHook is the way to exchange a hook
// whose resource must still be released.
void Segment::setOnReap(Hook fn) {
  std::lock_guard lock(reapMu_);
  onReap_ = std::move(fn);
}

void Segment::setOnReapKey(Hook fn) {
  std::lock_guard lock(reapMu_);
  onReapKey_ = std::move(fn);
}

void Segment::swapSidecarHook(Hook fn, bool key) {
  std::lock_guard lock(reapMu_);
  Hook& slot = key ? onReapKey_ : onReap_;
  // Pinned readers may still be using what the old hook releases, so it waits for a last unpin, a
  // releaseStale call without pins, or the reaping.
  if (slot) staleUnmaps_.push_back(std::move(slot));
  slot = std::move(fn);
}

void Segment::releaseStale() {
  std::vector<Hook> stale;
  {
    std::lock_guard lock(reapMu_);
    // Nothing is lost by returning: the last unpin finds staleUnmaps_ filled and calls this again.
    if (refs_ > 0) return;
    stale.swap(staleUnmaps_);
  }
  for (auto& h : stale) h();
}

void Segment::runReapHook() {
  Hook a, b;
  std::vector<Hook> stale;
  {
    std::lock_guard lock(reapMu_);
    a = std::move(onReap_);
    b = std::move(onReapKey_);
    // Cleared under the lock, so a second run finds no hook and each one is called at most once.
    onReap_ = nullptr;
    onReapKey_ = nullptr;
    stale.swap(staleUnmaps_);
  }
  // Called without the lock, so a hook may use methods that take reapMu_, such as isReaped or
  // refs.
  if (a) a();
  if (b) b();
  for (auto& h : stale) h();
}

}  // namespace rovel::collections
