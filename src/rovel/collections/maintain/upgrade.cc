/*
 * Moves sealed segments of an append-only store onto the collection's current codec, one staged
 * copy at a time. upgradeCodecPass drives the work under maintMu_: it loads the saved verdicts,
 * gathers candidates under the shard lock, then has projectRecodeGain sample each one and
 * recodeSegment rewrite those that pay. A segment that does not pay is saved with the dictionary
 * id it was tried against, so it is skipped until the current codec has another id. The verdict
 * file is only a cache: content that cannot be decoded counts as no verdicts.
 */
#include "rovel/collections/maintain/upgrade.h"

#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/index/key_index.h"
#include "rovel/collections/persist/rewrite.h"
#include "rovel/collections/shard/segment_ct.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/store/seal_migrate.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/store/sidecar_lifecycle.h"

namespace rovel::collections {

namespace {

// A verdict file larger than this is not ours.
constexpr std::size_t kUpgradeFileMax = 16 << 20;

}  // namespace

std::string encodeUpgradeVerdicts(const upgradeVerdicts& v) {
  std::string out = "{\"version\":" + std::to_string(v.Version) + ",\"rejected\":{";
  bool first = true;
  for (const auto& [name, id] : v.Rejected) {
    if (!first) out += ',';
    first = false;
    // The replace handler puts U+FFFD where a name holds invalid UTF-8; the library's default
    // handler would throw instead.
    out += nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ':';
    out += std::to_string(id);
  }
  out += "}}";
  return out;
}

upgradeVerdicts decodeUpgradeVerdicts(std::string_view data) {
  // Stays untouched as the answer to every failed check, so a bad entry halfway through also drops
  // the entries already gathered in out.
  upgradeVerdicts fresh;
  // With exceptions turned off, a syntax error gives a discarded value, which the next line tests.
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fresh;
  auto ver = j.find("version");
  if (ver == j.end() || !ver->is_number_integer() || ver->get<std::int64_t>() != 1) return fresh;
  auto rej = j.find("rejected");
  if (rej == j.end() || !rej->is_object()) return fresh;
  upgradeVerdicts out;
  for (const auto& [name, id] : rej->items()) {
    // Anything but a dictionary id makes the file not ours: start afresh.
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > 0xFFFFFFFFu) return fresh;
    // The range check above keeps this cast lossless: 4294967295 passes, 4294967296 has already
    // returned.
    out.Rejected[name] = static_cast<std::uint32_t>(id.get<std::uint64_t>());
  }
  return out;
}

upgradeVerdicts loadUpgradeVerdicts(base::Fs& fs, const std::string& dir) {
  auto data = base::ReadSmallFile(fs, dir + "/" + kUpgradeFile, kUpgradeFileMax);
  if (!data) return {};
  return decodeUpgradeVerdicts(*data);
}

void saveUpgradeVerdicts(base::Fs& fs, const std::string& dir, const upgradeVerdicts& v) {
  const std::string path = dir + "/" + kUpgradeFile;
  // Truncation empties the old file before the new bytes arrive. A crash in between leaves an
  // empty or torn file, which decodeUpgradeVerdicts takes as no verdicts.
  auto fd = fs.Open(path, base::kReadWrite | base::kCreate | base::kTruncate, 0644);
  if (!fd) return;
  const std::string data = encodeUpgradeVerdicts(v);
  if (fs.WriteAt(*fd, 0, data)) (void)fs.Fsync(*fd);
  (void)fs.Close(*fd);
}

UpgradeOptions withUpgradeDefaults(UpgradeOptions o) {
  // Written as a negated comparison so that NaN gets the default too; "<= 0" would let it through.
  if (!(o.MinGainFrac > 0)) o.MinGainFrac = 0.1;
  if (o.SampleRecords <= 0) o.SampleRecords = 128;
  if (o.MaxBytesPerPass <= 0) o.MaxBytesPerPass = std::int64_t{1} << 30;
  if (o.MaxSegments <= 0) o.MaxSegments = 32;
  return o;
}

// Returns whether a gain is known and the share of body bytes saved, over the first n data records
// from the start of the segment. Keys and frame headers are left out. Bodies of 10000 bytes that
// shrink to 8000 give 0.2; bodies that grow give a negative gain.
std::pair<bool, double> Collection::projectRecodeGain(const Segment& seg, const Codec* codec,
                                                      std::int64_t n) const {
  if (seg.colNative.load() || seg.colDamaged.load()) return {false, 0};
  // Records interned against the segment's own names keep them; the gain is
  // that of their bodies. Without the dictionary they cannot be read.
  if (seg.dictUnusable.load()) return {false, 0};
  const std::uint64_t used = seg.used();
  const std::string_view arena(seg.data(), static_cast<std::size_t>(used));
  std::int64_t sampled = 0;
  std::uint64_t oldTotal = 0, newTotal = 0;
  bool ok = true;
  std::string plain, stored;
  walkSegFrames(seg, used, [&](std::uint32_t off, std::uint32_t, std::uint32_t flags) {
    if (sampled >= n) return false;
    // Frames without data are passed over and do not use up the sample.
    if (flags & kFlagNotData) return true;
    const RecBody b = recBody(arena, off, seg.codec());
    auto dec = b.codec->Decompress(plain, b.body);
    // One unreadable body makes the whole estimate unknown, and the caller then records the
    // segment as rejected.
    if (!dec) {
      ok = false;
      return false;
    }
    stored.clear();
    (void)storeBody(codec, stored, *dec, false);
    oldTotal += b.body.size();
    newTotal += stored.size();
    sampled++;
    return true;
  });
  if (!ok || sampled == 0 || oldTotal == 0) return {false, 0};
  return {true, (static_cast<double>(oldTotal) - static_cast<double>(newTotal)) / static_cast<double>(oldTotal)};
}

// Builds a full copy in a temporary file, then swaps it in. The first walk only reads: it
// recompresses bodies and adds up the exact size. The second loop appends them to the staged
// segment. Nothing before swapResealed changes the shard's segment list, so an earlier failure
// leaves the old segment serving.
bool Collection::recodeSegment(std::size_t shard, const std::shared_ptr<Segment>& seg, const Codec* codec) {
  if (dir_.empty() || fs_ == nullptr || shard >= segNums_.size() || !dicts_) return false;
  if (seg->colNative.load() || seg->dictUnusable.load()) return false;
  const std::shared_ptr<const segDictHandle> names = seg->dict.load();
  // The id becomes part of the new file's name, so a codec the registry does not know cannot be
  // used.
  const std::optional<std::uint32_t> dictID = dicts_->reg.idFor(codec);
  if (!dictID) return false;
  // The arena view is read again while the copy is filled, so the pin lasts until the method
  // returns; the guard drops it on every path.
  seg->pin();
  struct unpinner {
    Segment& s;
    ~unpinner() { s.unpin(); }
  } unpin{*seg};
  // Taken before any frame is read and handed to noteSealVerifiedRewrite after the swap; keep that
  // order.
  const sealCapture cap = captureSealRewrite();
  const std::uint64_t used = seg->used();
  const std::string_view arena(seg->data(), static_cast<std::size_t>(used));
  // First the new bodies, so that the staged segment is sized exactly.
  struct frameCopy {
    std::uint32_t off;
    std::uint32_t flags;
    std::string body;
  };
  std::vector<frameCopy> frames;
  std::uint64_t size = 0;
  bool ok = true;
  std::string plain;
  // The segment's own name dictionary goes along as it is: the recompressed
  // bodies keep its ids.
  std::optional<std::string> dictBody;
  walkSegFrames(*seg, used, [&](std::uint32_t off, std::uint32_t, std::uint32_t flags) {
    // The dictionary frame is told by its offset, not its flags, and kept out of frames because it
    // is appended after the records.
    if (names != nullptr && off == names->rec()) {
      if (dictBody) {
        ok = false;
        return false;
      }
      dictBody.emplace(recBody(arena, off, nullptr).body);
      return true;
    }
    const RecBody b = recBody(arena, off, seg->codec());
    if (flags & kFlagNotData) {
      // Markers go along as they are; nothing else is expected here.
      if (!IsMarker(flags)) {
        ok = false;
        return false;
      }
      frames.push_back({off, flags, std::string(b.body)});
      size += FrameLen(0, b.body.size());
      return true;
    }
    if (flags & (kFlagDelta | kFlagColumnar)) {
      ok = false;
      return false;
    }
    auto dec = b.codec->Decompress(plain, b.body);
    auto key = recKey(arena, off);
    if (!dec || !key) {
      ok = false;
      return false;
    }
    frameCopy f{off, 0, {}};
    const std::uint32_t raw = storeBody(codec, f.body, *dec, false) & kFlagRaw;
    // The raw bit describes the new body only. A record once stored raw that now compresses loses
    // the bit, while its other flags stay.
    f.flags = (flags & ~kFlagRaw) | raw;
    size += FrameLen(key->size(), f.body.size());
    frames.push_back(std::move(f));
    return true;
  });
  // The bodies refer to the dictionary by id, so a copy without it would hold names nobody can
  // resolve.
  if (names != nullptr && !dictBody) ok = false;
  if (dictBody) size += FrameLen(0, dictBody->size());
  if (!ok || frames.empty() || size > kMaxFrameLen) return false;
  // fetch_add returns the value before the increment: a counter at 7 gives n = 8, and with
  // dictionary 3 a name ending in "8.d3.dat".
  const std::uint64_t n = segNums_[shard]->fetch_add(1, std::memory_order_relaxed) + 1;
  const std::string tmpName =
      std::string(kRewriteTmpPrefix) + std::to_string(n) + ".d" + std::to_string(*dictID) + ".dat";
  auto fresh = Segment::NewMmap(*fs_, seg->id(), ArenaSize(size), codec,
                                dir_ + "/" + std::to_string(shard) + "/" + tmpName);
  if (!fresh) return false;
  std::shared_ptr<Segment> out = std::move(*fresh);
  std::vector<Shard::Reloc> relocs;
  relocs.reserve(frames.size());
  for (const frameCopy& f : frames) {
    std::optional<std::uint32_t> at;
    if (f.flags & kFlagNotData) {
      at = out->appendFlagged(LoadU64(arena.data() + f.off + kOffSeq), kNoSeg, 0, {}, f.flags, f.body);
      // A marker is no live record, so the length of its new frame is booked as dead at once.
      if (at) out->addDead(static_cast<std::int64_t>(LoadU32(out->data() + *at + kOffFrameLen)));
    } else {
      at = out->appendRawRecordFlags(arena, f.off, f.body, f.flags);
    }
    if (!at) {
      if (out->retire()) (void)out->reapAndHook();
      return false;
    }
    // Old offset to new offset, for swapResealed to move references to the records.
    relocs.push_back({f.off, *at});
  }
  if (dictBody) {
    // After the records, as the seal writes it.
    const std::optional<std::uint32_t> at = out->appendDict(*dictBody);
    if (!at || !publishSegDictRec(*out, *at)) {
      if (out->retire()) (void)out->reapAndHook();
      return false;
    }
    // names is set here, since dictBody is filled only when it is. The old dictionary offset gets
    // no successor: publishSegDictRec has already given the copy its own.
    relocs.push_back({names->rec(), Shard::kRelocDropped});
  }
  // The same records: zones, profile and CurrentTime proof still hold.
  if (auto z = seg->zones.load(std::memory_order_acquire)) out->zones.store(z, std::memory_order_release);
  if (auto p = seg->profile.load(std::memory_order_acquire)) out->profile.store(p, std::memory_order_release);
  ctInherit(*out, *seg);
  // Keys evicted from the key directory are found through the segment's key
  // index: the copy takes its place with its own, in the same step.
  std::unique_ptr<const KeyIndex> keys;
  const bool evicted = seg->keysEvicted.load() != nullptr;
  auto discard = [&] {
    if (out->retire()) (void)out->reapAndHook();
    return false;
  };
  if (evicted) {
    // Built from the copy, not taken over from the old segment, because the records now lie at
    // other offsets.
    auto section = segKeyIndex(*out);
    if (!section) return discard();
    auto parsed = parseKeyIndex(*section);
    if (!parsed) return discard();
    keys = std::make_unique<const KeyIndex>(std::string(parsed->ents));
  }
  const auto takeKeys = [&] {
    if (!evicted) return;
    // keysEvicted only borrows what keyIdx owns, so the pointer is read before the move empties
    // keys.
    const KeyIndex* raw = keys.get();
    out->keyIdx.store(std::move(keys));
    out->keysEvicted.storeBorrowed(raw);
  };
  if (!swapResealed(shard, seg, out, relocs, tmpName, takeKeys)) return false;
  sealRewrittenSegment(*this, *fs_, shard, *out);
  (void)noteSealVerifiedRewrite(shard, out, cap);
  return true;
}

std::int64_t Collection::upgradeCodecPass(std::int64_t sampleRecords, std::int64_t maxBytes,
                                          std::int64_t maxSegments, double minGain) {
  if (shards_.empty() || !shards_[0]->config().appendOnly || dir_.empty()) return 0;
  std::lock_guard lock(maintMu_);
  if (gate_.isClosed() || fs_ == nullptr || !shards_[0]->persistent() || !dicts_) return 0;
  const Codec* cur = codec();
  const std::optional<std::uint32_t> id = dicts_->reg.idFor(cur);
  // An unregistered codec or id 0 ends the pass before the verdict file is read.
  if (!id || *id == 0) return 0;
  const std::string shardDir = dir_ + "/0";
  upgradeVerdicts verdicts = loadUpgradeVerdicts(*fs_, shardDir);
  Shard& sh = *shards_[0];
  std::vector<std::shared_ptr<Segment>> cands;
  {
    // Held only while the list is gathered; the shared pointers keep the candidates alive, and
    // sampling and rewriting run without this lock.
    std::shared_lock l(sh.mu());
    for (const auto& s : sh.segs()) {
      if (!s || s == sh.act() || s->used() == 0 || s->codec() == cur) continue;
      auto v = verdicts.Rejected.find(std::string(base::BaseName(s->path())));
      // A verdict counts only for the same dictionary: an entry with id 2 is skipped while the
      // current id is 2 and sampled again once it is 3.
      if (v != verdicts.Rejected.end() && v->second == *id) continue;
      cands.push_back(s);
    }
  }
  std::int64_t done = 0, bytes = 0;
  bool changed = false;
  for (const auto& s : cands) {
    // Limits are tested before each segment, so the last one may overshoot: with maxBytes 100, two
    // segments of 80 are both rewritten.
    if (done >= maxSegments || bytes >= maxBytes) break;
    const auto [ok, gain] = projectRecodeGain(*s, cur, sampleRecords);
    if (!ok || gain < minGain) {
      verdicts.Rejected[std::string(base::BaseName(s->path()))] = *id;
      changed = true;
      continue;
    }
    const auto used = static_cast<std::int64_t>(s->used());
    // A failed rewrite is neither counted nor recorded as rejected, so a later pass tries it
    // again.
    if (recodeSegment(0, s, cur)) {
      done++;
      bytes += used;
    }
  }
  if (changed) saveUpgradeVerdicts(*fs_, shardDir, verdicts);
  if (done > 0) {
    (void)Reindex();
    pruneDicts();
  }
  return done;
}

}  // namespace rovel::collections
