// The segment, sidecar and columnar checks of the offline checker, and the
// commit sequence of the shards' directory snapshots. Everything here only
// reads: the segment file is mapped (or read) once and walked in memory.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/crc.h"
#include "base/format.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/shard/damage.h"
#include "rovel/collections/persist/dir_snapshot.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/fsck/fsck.h"
#include "rovel/collections/shard/hasher.h"
#include "rovel/collections/persist/rebuild.h"
#include "rovel/collections/format/seg_trailer.h"
#include "rovel/collections/index/sidecar.h"
#include "rovel/collections/format/zstd_codec.h"

namespace rovel::collections {
namespace {

constexpr std::int64_t kHdr = static_cast<std::int64_t>(kFrameHeader);
// The most a block's list columns may decode to before the check calls them damaged.
constexpr std::uint64_t kListDecodeLimit = std::uint64_t{256} << 20;

const char kWhyAtOrBefore[] = "superseded at or before the commit that wrote it";
const char kWhyNeverHappened[] = "superseded by a commit that never happened";

// Files up to this size are read into a buffer rather than mapped: segments
// are checked on many threads at once, and mapping and unmapping from many
// threads serialises on the process's address-space lock and its TLB
// shootdowns, while reads scale. Memory stays bounded by threads x this.
constexpr std::uint64_t kReadWholeMax = 16u << 20;

// A file's bytes: read whole when small, else mapped read-only when the file
// system can, else read.
class fileBytes {
 public:
  explicit fileBytes(base::Fs& fs) : fs_(fs) {}
  ~fileBytes() {
    if (map_.addr != nullptr) (void)fs_.Unmap(map_);
  }
  fileBytes(const fileBytes&) = delete;
  fileBytes& operator=(const fileBytes&) = delete;

  base::Status load(const std::string& path) {
    VELMAR_ASSIGN_OR_RETURN(int fd, fs_.Open(path, base::kRead));
    base::Status st = fill(fd);
    base::Status closed = fs_.Close(fd);
    if (!st) return st;
    return closed;
  }
  std::string_view bytes() const { return view_; }

 private:
  base::Status fill(int fd) {
    VELMAR_ASSIGN_OR_RETURN(std::uint64_t size, fs_.FileSize(fd));
    if (size == 0) return {};
    if (size > kReadWholeMax) {
      if (auto m = fs_.Map(fd, static_cast<std::size_t>(size), false)) {
        map_ = *m;
        view_ = std::string_view(map_.addr, map_.len);
        return {};
      }
    }
    // Not zeroed first: every byte kept is read.
    buf_ = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size));
    // Fewer bytes only when the file shrank meanwhile.
    VELMAR_ASSIGN_OR_RETURN(std::size_t got, fs_.ReadAt(fd, 0, buf_.get(), static_cast<std::size_t>(size)));
    view_ = std::string_view(buf_.get(), got);
    return {};
  }

  base::Fs& fs_;
  base::Mapping map_{};
  std::unique_ptr<char[]> buf_;
  std::string_view view_;
};

// The length of the arena: the file less a segment trailer that verifies, as
// the store's opener maps it; the trailer is no part of the frames.
std::size_t arenaLen(std::string_view file) {
  const std::size_t n = file.size();
  if (n < kTrailerMin || LoadU32(file.data() + n - 4) != kTrailerMagic) return n;
  const std::uint64_t t = LoadU64(file.data() + n - kTrailerMin);
  if (t < kTrailerMin || t > kTrailerMax || t > n) return n;
  segTrailer tr;
  if (!parseSegTrailer(file.substr(n - t), tr)) return n;
  return n - static_cast<std::size_t>(t);
}

std::uint32_t lenAt(std::string_view a, std::int64_t off) {
  return LoadU32(a.data() + off + kOffFrameLen);
}
std::uint32_t flagsAt(std::string_view a, std::int64_t off) {
  return LoadU32(a.data() + off + kOffFlags);
}
// Length word non-zero, a multiple of 8 and within the file (32 bytes at off).
bool plausible(std::string_view a, std::int64_t off, std::uint32_t len) {
  return len != 0 && len % 8 == 0 && len <= a.size() - static_cast<std::size_t>(off);
}
#if defined(__x86_64__)
// Frames up to this length are checked with the CPU's CRC instruction in line:
// the library's two calls per frame cost more than the checksum of most
// records, its speed showing only on long buffers.
constexpr std::size_t kInlineCrcMax = 64 << 10;

__attribute__((target("sse4.2"))) std::uint32_t crc32cInline(std::uint32_t c, const char* p,
                                                             std::size_t n) {
  std::uint64_t c64 = c;
  for (; n >= 8; p += 8, n -= 8) c64 = _mm_crc32_u64(c64, LoadU64(p));
  c = static_cast<std::uint32_t>(c64);
  for (; n > 0; p++, n--) c = _mm_crc32_u8(c, static_cast<unsigned char>(*p));
  return c;
}

// Set before main; the CPU's features are read first, as a static
// initializer may run before the library's own.
const bool kHaveSse42 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") != 0;
}();
#endif

}  // namespace

// The frame's checksum over the file from off, as recVerifyCRC checks it
// (the same bounds, the same bytes); offsets past 4 GiB stay exact.
bool fsckFrameVerified(std::string_view a, std::int64_t off) {
  const std::string_view f = a.substr(static_cast<std::size_t>(off));
#if defined(__x86_64__)
  if (kHaveSse42 && f.size() >= kFrameHeader + 4) {
    const std::size_t room = f.size() - kFrameHeader - 4;
    const std::size_t k = LoadU32(f.data() + kOffFlags) & kKeyLenMask;
    if (room < k) return false;
    const std::size_t b = LoadU32(f.data() + kFrameHeader + k);
    if (room - k < b + 4) return false;
    const std::size_t end = kFrameHeader + k + 4 + b;
    if (end <= kInlineCrcMax) {
      std::uint32_t c = crc32cInline(0xFFFFFFFFu, f.data(), 8);
      c = crc32cInline(c, f.data() + kOffFrameLen, end - kOffFrameLen);
      return ~c == LoadU32(f.data() + end);
    }
  }
#endif
  return recVerifyCRC(f, 0);
}

namespace {

bool verifies(std::string_view a, std::int64_t off) { return fsckFrameVerified(a, off); }

// The frame's key, empty when it would reach past the file.
std::string_view keyAt(std::string_view a, std::int64_t off) {
  return recKey(a.substr(static_cast<std::size_t>(off)), 0).value_or(std::string_view());
}

// The frame's body when all of it lies inside the file.
std::optional<std::string_view> bodyAt(std::string_view a, std::int64_t off) {
  const std::string_view f = a.substr(static_cast<std::size_t>(off));
  if (f.size() < kFrameHeader + 4) return std::nullopt;
  const std::uint64_t k = LoadU32(f.data() + kOffFlags) & kKeyLenMask;
  if (f.size() - kFrameHeader - 4 < k) return std::nullopt;
  const std::uint64_t b = LoadU32(f.data() + kFrameHeader + k);
  if (f.size() - kFrameHeader - 4 - k < b) return std::nullopt;
  return f.substr(kFrameHeader + k + 4, static_cast<std::size_t>(b));
}

// The bodies kept for the probe: the first ones, then always the longest.
struct sampleSet {
  std::array<std::string_view, kFsckProbeSamples> kept;
  std::size_t n = 0;

  void offer(std::string_view body) {
    if (body.empty()) return;
    if (n < kept.size()) {
      kept[n++] = body;
      return;
    }
    std::size_t shortest = 0;
    for (std::size_t i = 1; i < n; i++)
      if (kept[i].size() < kept[shortest].size()) shortest = i;
    if (body.size() > kept[shortest].size()) kept[shortest] = body;
  }
};

// Whether o lies inside a run whose framing was lost (runs ascend, never overlap).
bool inFramingRun(const std::vector<FsckDamage>& runs, std::int64_t o) {
  auto it = std::upper_bound(runs.begin(), runs.end(), o,
                             [](std::int64_t v, const FsckDamage& d) { return v < d.Offset; });
  if (it == runs.begin()) return false;
  --it;
  return it->Reason == "framing" && o < it->Offset + it->Length;
}

// Collects the problems of a payload comparison: all are counted, the first kept.
struct problems {
  std::int64_t count = 0;
  std::string first;

  template <typename... Args>
  void add(fmt::format_string<Args...> format, Args&&... args) {
    if (count++ == 0) first = fmt::format(format, std::forward<Args>(args)...);
  }
};

// The OpenDamageStop a normal open would record for arena, whose sound
// prefix (recoveryExtent) is r, if any.
std::optional<OpenDamageStop> forecastOpen(std::string_view a, const RecoveryExtent& r,
                                           const std::string& path) {
  if (!r.badFrame) return std::nullopt;
  OpenDamageStop stop = surveyPastDamage(a, r.len);
  if (stop.Records == 0 && !stop.Dictionary && !stop.ColumnarPayload) return std::nullopt;
  stop.Path = path;
  stop.Offset = static_cast<std::int64_t>(r.len);
  // The store's opener hands recoverExtent no key index (it reads none from
  // the sidecar), so the forecast must not use one either, or it would
  // promise a recovery the open never makes.
  const FramingProof p = proveFramingPastDamage(a, r.len, nullptr, *DefaultHasher());
  if (p.proven) {
    stop.Recovered = true;
    stop.Loaded = stop.Records;
    stop.Records = 0;
    stop.Damaged = static_cast<int>(p.spans.size());
  }
  return stop;
}

// The commit sequence of a directory snapshot that verifies.
std::optional<std::uint64_t> snapshotSeq(base::Fs& fs, const std::string& path) {
  auto fd = fs.Open(path, base::kRead);
  if (!fd) return std::nullopt;
  std::optional<std::uint64_t> seq;
  auto size = fs.FileSize(*fd);
  if (size && *size >= 20) {
    // Checked in steps, so a large snapshot costs no large buffer.
    std::string buf(64 << 10, '\0');
    char head[16];
    std::uint32_t crc = 0;
    const std::uint64_t body = *size - 4;
    std::uint64_t off = 0;
    bool ok = true;
    while (ok && off < body) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), body - off));
      auto got = fs.ReadAt(*fd, off, buf.data(), want);
      if (!got || *got == 0) {
        ok = false;
        break;
      }
      if (off == 0) {
        if (*got < sizeof head) {
          ok = false;
          break;
        }
        std::memcpy(head, buf.data(), sizeof head);
      }
      crc = base::Crc32(std::string_view(buf.data(), *got), crc);
      off += *got;
    }
    char stored[4];
    if (ok) {
      auto got = fs.ReadAt(*fd, body, stored, 4);
      ok = got && *got == 4;
    }
    if (ok && LoadU32(stored) == crc && LoadU32(head) == kDirSnapMagic) {
      const std::uint32_t version = LoadU32(head + 4);
      if (version >= 1 && version <= kDirSnapMaxVersion) seq = LoadU64(head + 8);
    }
  }
  (void)fs.Close(*fd);
  return seq;
}

}  // namespace

std::uint32_t fsckInterner::operator()(std::string_view name) {
  std::string lower = ast::LowerName(name);
  const auto next = static_cast<std::uint32_t>(ids_.size());
  return ids_.try_emplace(std::move(lower), next).first->second;
}

std::uint64_t fsckResyncBudget(std::string_view file) {
  return 4 * std::uint64_t{file.size()} + (std::uint64_t{1} << 20);
}

std::int64_t fsckResync(FsckSegment& s, std::string_view a, std::int64_t off,
                        std::uint64_t& budget) {
  const auto n = static_cast<std::int64_t>(a.size());
  for (std::int64_t p = off + 8; p + kHdr <= n; p += 8) {
    const std::uint32_t len = lenAt(a, p);
    if (!plausible(a, p, len)) continue;
    // Each try costs a checksum over up to len bytes.
    if (len > budget) break;
    budget -= len;
    if (verifies(a, p)) {
      s.Damage.push_back(FsckDamage{off, p - off, 0, false, "framing"});
      return p;
    }
  }
  if (tailDirty(a, static_cast<std::uint64_t>(off)))
    s.Damage.push_back(FsckDamage{off, n - off, 0, true, "framing"});
  return -1;
}

void noteSupersede(FsckSegment& s, std::string_view a, std::int64_t off) {
  if (a.size() - static_cast<std::size_t>(off) < kFrameHeader) return;
  if (flagsAt(a, off) & kFlagNotData) return;
  const std::uint64_t seq = LoadU64(a.data() + off + kOffSeq);
  const std::uint64_t sup = LoadU64(a.data() + off + kOffSup);
  s.maxSeq = std::max(s.maxSeq, seq);
  if (sup == kSupCurrent) return;
  const char* why;
  if (seq >= sup) {
    why = kWhyAtOrBefore;
  } else if (sup > s.maxSeq) {
    why = kWhyNeverHappened;
  } else {
    return;
  }
  if (s.supersede.size() >= kFsckSupersedeMax) return;
  s.supersede.push_back(FsckSupersede{s.Path, off, std::string(keyAt(a, off)), seq, sup, why});
}

void noteColPayload(FsckSegment& s, std::string_view a, std::int64_t off) {
  if (a.size() - static_cast<std::size_t>(off) < kFrameHeader) return;
  const std::uint32_t flags = flagsAt(a, off);
  if ((flags & (kFlagNotData | kFlagColumnar)) != (kFlagNotData | kFlagColumnar)) return;
  const std::string_view body = bodyAt(a, off).value_or(std::string_view());
  s.Columnar = true;
  auto split = splitColPayload(body);
  if (split) {
    s.ColumnarVersion = split->version;
    s.ColumnarUnsupported = false;
    return;
  }
  // The split fails before it says the version; the header holds it.
  s.ColumnarVersion = body.size() >= 8 ? LoadU32(body.data() + 4) : 0;
  s.ColumnarUnsupported = base::Is(split.error(), ErrColPayloadVersion);
}

void fsckListSection(FsckSegment& s, const colCheckView& col, const Codec* segCodec) {
  if (!col.listsInBody) return;
  auto plain = NewZSTDCodec({});
  if (!plain) return;
  // Region-form streams are plain zstd; older ones are in the segment's codec.
  const ZstdCodec* z = col.regionCodec || segCodec == nullptr ? plain->get() : AsZstd(segCodec);
  std::string buf;
  for (std::size_t i = 0; i < col.blocks.size(); i++) {
    const colBlock& b = col.blocks[i];
    if (b.listIDs.empty()) continue;
    base::Result<std::string_view> lists =
        z != nullptr ? z->DecompressLimit(buf, b.listComp, kListDecodeLimit) : segCodec->Decompress(buf, b.listComp);
    if (!lists) {
      s.ListSectionDamage =
          fmt::format("block {}'s list columns do not decompress: {}", i, lists.error().message());
      return;
    }
    if (!renderListNodes(b, *lists)) {
      s.ListSectionDamage = fmt::format("block {}'s list columns ({}) do not parse", i,
                                        fmt::join(b.listNames, ", "));
      return;
    }
  }
}

void fsckColRows(FsckSegment& s, std::string_view a, const colCheckView& col,
                 const fsckFrameStarts& starts) {
  problems p;
  std::int64_t prev = -1;
  for (std::size_t i = 0; i < col.offsets.size(); i++) {
    const std::int64_t o = col.offsets[i];
    if (prev >= o) {
      p.add("row {} names offset {}, not after row {}'s {}", i, o, static_cast<std::int64_t>(i) - 1,
            prev);
    } else {
      auto it = std::lower_bound(starts.begin(), starts.end(), o,
                                 [](const auto& e, std::int64_t v) { return e.first < v; });
      if (it == starts.end() || it->first != o) {
        if (inFramingRun(s.Damage, o)) {
          // Inside lost framing: counted as damage already.
        } else if (static_cast<std::uint64_t>(o) + kFrameHeader <= a.size() &&
                   (flagsAt(a, o) & kFlagNotData)) {
          p.add("row {} names offset {}, which is a marker, not a record", i, o);
        } else {
          p.add("row {} names offset {}, which is not the start of a record", i, o);
        }
      }
      // A row naming a frame that failed its checksum passes: it is damage already.
    }
    prev = o;
  }
  std::vector<std::uint32_t> rows(col.offsets);
  std::sort(rows.begin(), rows.end());
  for (const auto& [off, ok] : starts) {
    if (!ok) continue;
    if (off <= 0xFFFFFFFFll && std::binary_search(rows.begin(), rows.end(), static_cast<std::uint32_t>(off)))
      continue;
    p.add("the record at {} (key {}) has no row", off, base::Quote(keyAt(a, off)));
  }
  if (p.count > 0) {
    s.ColumnarMismatch = std::move(p.first);
    s.ColumnarMismatchRows = p.count;
  }
}

void fsckColOffsets(FsckSegment& s, std::string_view a, std::int64_t payloadOff,
                    const std::function<fsckFrameStarts()>& starts, const Codec* segCodec) {
  const std::string_view body = bodyAt(a, payloadOff).value_or(std::string_view());
  fsckInterner names;
  // The parse decompresses nothing: either form reads with any codec.
  auto col = unmarshalColPayload(
      body, *IdentityCodec(), [&names](std::string_view n) { return names(n); }, IdentityCodec());
  if (!col) {
    if (base::Is(col.error(), ErrColPayloadVersion)) {
      s.ColumnarUnsupported = true;
      s.ColumnarUnsupportedReason = col.error().message();
      return;
    }
    s.ColumnarMismatch = fmt::format("the payload at {} verifies but does not parse: {}", payloadOff,
                                     col.error().message());
    s.ColumnarMismatchRows = 1;
    return;
  }
  const colCheckView view = checkView(*col, [&names](std::string_view n) { return names(n); });
  fsckListSection(s, view, segCodec);
  fsckColRows(s, a, view, starts());
}

namespace {

struct walkResult {
  sampleSet samples;
  std::int64_t lastPayload = -1;  // the last verified payload frame
  std::int64_t damagedDict = -1;
  bool sawDictBit = false;
  // Where verified frames from offset 0 first give out, as recoveryExtent
  // reports it: the walk checks the same frames in the same order.
  RecoveryExtent sound;
};

// More parts than a table has shards: not a begin mark.
constexpr std::size_t kMaxTxnParts = 1 << 16;

// A verified frame's part in a transaction over several shards: its marks,
// and the records at a begin mark's sequence (a part's records follow its
// begin mark in one segment). Whether the frame is a transaction mark.
bool noteTxnFrame(FsckSegment& s, std::string_view a, std::int64_t pos, std::uint32_t flags) {
  const std::uint64_t seq = LoadU64(a.data() + pos + kOffSeq);
  if (!(flags & kFlagNotData)) {
    if (auto it = s.txnRecords.find(seq); it != s.txnRecords.end()) it->second++;
    return false;
  }
  if (!IsMarker(flags)) return false;
  auto key = recDeleteMarkerKey(a, static_cast<std::uint32_t>(pos));
  if (!key || !IsTxnMarkKey(*key)) return false;
  auto m = ParseTxnMark(*key, kMaxTxnParts);
  if (!m) return true;
  if (m->begin) s.txnRecords.emplace(seq, 0);
  s.txnMarks.emplace_back(std::move(*m), seq);
  return true;
}

// The frame walk of one segment: counts, runs, supersede candidates, the
// payload note and the samples go into s; starts (when given) gets the map.
walkResult walkFrames(FsckSegment& s, std::string_view a, std::int64_t dictOff,
                      fsckFrameStarts* starts) {
  walkResult w;
  const auto n = static_cast<std::int64_t>(a.size());
  bool runOpen = false, inSound = true;
  std::uint64_t budget = fsckResyncBudget(a);
  std::int64_t pos = 0;
  while (n - pos >= kHdr) {
    const std::uint32_t len = lenAt(a, pos);
    const std::uint32_t flags = flagsAt(a, pos);
    const bool plaus = plausible(a, pos, len);
    if (plaus && verifies(a, pos)) {
      if (inSound) w.sound.frames++;
      // A transaction mark is bookkeeping, not a record.
      if (!noteTxnFrame(s, a, pos, flags)) {
        s.Records++;
        s.Bytes += len;
        if (!(flags & kFlagNotData)) s.dataRecords++;
      }
      noteSupersede(s, a, pos);
      noteColPayload(s, a, pos);
      if (flags & kFlagColumnar) s.Columnarized = true;
      if ((flags & kFlagNotData) && (flags & kFlagColumnar)) w.lastPayload = pos;
      if (!(flags & kFlagNotData)) {
        if (starts != nullptr) starts->emplace_back(pos, true);
        if (!(flags & kFlagRaw)) w.samples.offer(bodyAt(a, pos).value_or(std::string_view()));
      }
      if (flags & kFlagDictBit) w.sawDictBit = true;
      runOpen = false;
      pos += len;
      continue;
    }
    if (inSound) {
      inSound = false;
      w.sound.len = static_cast<std::uint64_t>(pos);
      w.sound.badFrame = len != 0;
    }
    // Flags are believed only where the length word is: bytes of lost framing
    // say nothing of what the frame was (the open's survey reads them alike).
    const bool dictFrame =
        (plaus && (flags & kFlagDictBit) && ((flags & kFlagNotData) || LoadU64(a.data() + pos + kOffSeq) == 0)) ||
        (dictOff != 0 && pos == dictOff);
    if (dictFrame) {
      s.DictDamaged = true;
      w.damagedDict = pos;
    }
    if (plaus) {
      if (starts != nullptr) starts->emplace_back(pos, false);
      if (flags & kFlagColumnar) s.Columnarized = true;
      if (!runOpen) {
        s.Damage.push_back(FsckDamage{pos, 0, 0, false, "crc"});
        runOpen = true;
      }
      s.Damage.back().Length += len;
      s.Damage.back().Records++;
      pos += len;
      continue;
    }
    runOpen = false;
    pos = fsckResync(s, a, pos, budget);
    if (pos < 0) break;
  }
  if (inSound) w.sound.len = static_cast<std::uint64_t>(std::max<std::int64_t>(pos, 0));
  return w;
}

}  // namespace

base::Result<FsckSegment> fsckSegment(base::Fs& fs, const std::string& path, std::uint32_t dictID,
                                      const dictProbeKit* kit) {
  fileBytes fb(fs);
  if (auto st = fb.load(path); !st) return std::unexpected(base::Error::Wrap("cannot read", st.error()));
  const std::string_view file = fb.bytes();
  const std::string_view a = file.substr(0, arenaLen(file));
  const auto n = static_cast<std::int64_t>(a.size());

  FsckSegment s;
  s.Path = path;
  s.Size = static_cast<std::int64_t>(file.size());
  s.DictID = dictID;

  // The sidecar's recorded extent, trusted only when the segment agrees.
  std::int64_t dictOff = 0;
  const trailerHints sc = readSidecarTrailer(fs, path + ".idx");
  if (sc.used < 1) {
    s.Sidecar = sc.exists ? "unreadable trailer; recovery will rewalk and rebuild" : "absent";
  } else {
    s.Sidecar = "ok";
    const std::int64_t used = sc.used;
    bool trusted = n >= used && used % 8 == 0 &&
                   (n == used || (n - used >= kHdr && lenAt(a, used) == 0));
    if (trusted && !sc.damage.empty()) {
      const DamageSet set(sc.damage);
      trusted = damageFits(a, static_cast<std::uint64_t>(used), &set);
    }
    if (trusted) {
      s.ExtentTrusted = true;
      s.SidecarDamage = static_cast<std::int64_t>(sc.damage.size());
      dictOff = sc.dictHint;
    } else {
      s.Sidecar = "extent does not match the segment; recovery will rewalk";
    }
  }

  const walkResult w = walkFrames(s, a, dictOff, nullptr);
  std::int64_t damagedDict = w.damagedDict;
  if (dictOff != 0 && !w.sawDictBit && damagedDict < 0) {
    s.DictDamaged = true;
    damagedDict = dictOff;
  }
  if (!s.Damage.empty()) {
    FsckDamage& last = s.Damage.back();
    const std::int64_t end = last.Offset + last.Length;
    // A trailer is written after the frames are whole: before one, a bad
    // last run is damage, not a tail a crash tore (the open counts it too).
    if ((damagedDict >= last.Offset && damagedDict < end) || a.size() < file.size()) {
      last.Trailing = false;
    } else {
      last.Trailing = !tailDirty(a, static_cast<std::uint64_t>(end));
    }
  }
  if (w.lastPayload >= 0 && !s.ColumnarUnsupported) {
    // Only a payload that parses compares rows with frames, so only then is
    // the map made, by walking again; the plain walk keeps no entry per frame.
    fsckColOffsets(s, a, w.lastPayload, [&] {
      fsckFrameStarts starts;
      FsckSegment scratch;
      (void)walkFrames(scratch, a, dictOff, &starts);
      return starts;
    }, kit != nullptr ? kit->codec.get() : nullptr);
  }
  // As the open: an extent whose frames no longer all verify (the damage the
  // sidecar recorded aside) is not trusted, and the open walks the segment.
  std::vector<DamageSet::Span> recorded = sc.damage;
  std::sort(recorded.begin(), recorded.end(),
            [](const DamageSet::Span& x, const DamageSet::Span& y) { return x.start < y.start; });
  if (s.ExtentTrusted && !extentFramesSound(a, static_cast<std::uint64_t>(sc.used), recorded)) {
    s.ExtentTrusted = false;
    s.SidecarDamage = 0;
    s.Sidecar = "frames inside its extent fail their checksums; recovery will rewalk";
  }
  if (!s.ExtentTrusted) s.OpenStop = forecastOpen(a, w.sound, path);
  if (s.OpenStop && !s.OpenStop->Recovered) {
    TxnMarkSurvey survey = surveyTxnMarks(a, kMaxTxnParts);
    s.txnMarks = std::move(survey.marks);
    s.txnUnread = std::move(survey.unread);
  }

  const std::vector<std::string_view> probe(w.samples.kept.begin(), w.samples.kept.begin() + w.samples.n);
  const dictProbeResult pr = runDictProbe(kit, probe);
  s.probed = pr.probed;
  s.probeFailures = pr.failures;
  return s;
}

fsckCommitSeqResult fsckCommitSeq(base::Fs& fs, const std::string& tableDir) {
  fsckCommitSeqResult r;
  auto entries = fs.ListDir(tableDir);
  if (!entries) return r;
  for (const base::DirEntry& e : *entries) {
    if (!fsckShardEntry(e)) continue;
    auto seq = snapshotSeq(fs, tableDir + "/" + e.name + "/" + kDirSnapFile);
    if (!seq) continue;
    r.seq = r.known ? std::max(r.seq, *seq) : *seq;
    r.known = true;
  }
  return r;
}

}  // namespace rovel::collections
