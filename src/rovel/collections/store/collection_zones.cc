// Zone maps of sealed segments and the zone scopes of reads: a sealed
// segment gets, per zone attribute, the smallest and largest numeric value of
// its records, and a read skips every window whose zone map proves that none
// of its records can match.
//
// Zone maps are computed once per segment, right after the write that sealed
// it, outside the shard's lock: the segment takes no appends any more, and
// until its map is published readers simply scan it.
#include <limits>
#include <optional>
#include <shared_mutex>

#include "base/ascii.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/index/seg_profile.h"
#include "rovel/collections/index/zone_prefix.h"
#include "rovel/collections/shard/time_index.h"
#include "rovel/collections/shard/segment_ct.h"
#include "rovel/collections/store/col_seal_hook.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/sidecar_lifecycle.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {
namespace {

enum class zoneClass { kNumeric, kSparse, kOpaque };

// How a value node counts for a zone: numbers (booleans as 1 and 0) enter
// the range; undefined, error, strings and NaN leave the record without a
// numeric value; anything that must be evaluated (an expression, a list, a
// nested record) leaves the attribute without a zone.
std::pair<zoneClass, double> zoneValue(std::string_view node) {
  if (auto lit = wire::LiteralValue(node)) {
    switch (lit->Kind) {
      case wire::kLitBool:
        return {zoneClass::kNumeric, lit->Bool ? 1.0 : 0.0};
      case wire::kLitInt:
        return {zoneClass::kNumeric, static_cast<double>(lit->Int)};
      case wire::kLitReal:
        if (lit->Real != lit->Real) return {zoneClass::kSparse, 0};
        return {zoneClass::kNumeric, lit->Real};
      default:
        return {zoneClass::kSparse, 0};
    }
  }
  if (auto num = wire::NumberValue(node)) {
    const double v = num->Kind == wire::kLitInt ? static_cast<double>(num->Int) : num->Real;
    if (num->Kind != wire::kLitInt && num->Kind != wire::kLitReal) return {zoneClass::kOpaque, 0};
    if (v != v) return {zoneClass::kSparse, 0};
    return {zoneClass::kNumeric, v};
  }
  return {zoneClass::kOpaque, 0};
}

struct zoneAcc {
  zoneRange z;
  bool seen = false, sparse = false, opaque = false;
};

}  // namespace

NameList Collection::ZoneAttrs() const {
  NameList out;
  if (!hasZones()) return out;
  if (auto list = zoneAttrs_.load(std::memory_order_acquire)) {
    for (const auto& [name, id] : *list) out.push_back(name);
  }
  return out;
}

void Collection::addZoneAttrs(const NameList& names) {
  NameList kept;
  for (const std::string& name : names) {
    if (!name.empty() && name.find('.') == std::string::npos && !shouldEncrypt(name)) kept.push_back(name);
  }
  if (kept.empty()) return;
  std::lock_guard lock(zoneAttrsMu_);
  auto cur = zoneAttrs_.load(std::memory_order_acquire);
  auto next = std::make_shared<zoneAttrList>(cur ? *cur : zoneAttrList{});
  for (const std::string& name : kept) {
    const std::uint32_t id = intern_->Intern(name);
    bool known = false;
    for (const auto& z : *next) known = known || z.second == id;
    if (!known) next->emplace_back(name, id);
  }
  zoneAttrs_.store(std::move(next), std::memory_order_release);
  hasZones_.store(true, std::memory_order_release);
}

std::optional<double> ZoneNumber(std::string_view node) {
  auto [cls, v] = zoneValue(node);
  if (cls != zoneClass::kNumeric) return std::nullopt;
  return v;
}

std::pair<std::uint32_t, bool> Collection::zoneAttrID(std::string_view name) const {
  return intern_->LookupID(name);
}

bool Collection::walkSegRecords(const Segment& seg, std::uint64_t end, const SegRecordFn& fn) const {
  end = std::min<std::uint64_t>(end, seg.used());
  SegWindow w;
  w.data = std::string_view(seg.data(), static_cast<std::size_t>(end));
  w.used = end;
  w.segCodec = seg.codec();
  // The window borrows the segment; the caller keeps it alive.
  w.seg = std::shared_ptr<Segment>(std::shared_ptr<Segment>(), const_cast<Segment*>(&seg));
  w.dmg = seg.damage.load();
  std::string scratch, body;
  std::uint64_t pos = 0;
  while (pos + kFrameHeader <= end) {
    if (w.dmg != nullptr) {
      if (auto [spanEnd, in] = w.dmg->find(static_cast<std::uint32_t>(pos)); in) {
        if (spanEnd <= pos) return false;
        pos = spanEnd;
        continue;
      }
    }
    const char* f = w.data.data() + pos;
    const std::uint64_t len = LoadU32(f + kOffFrameLen);
    if (len == 0) break;
    if (len % 8 != 0 || len > end - pos) return false;
    const auto off = static_cast<std::uint32_t>(pos);
    pos += len;
    const std::uint32_t flags = LoadU32(f + kOffFlags);
    if (flags & kFlagNotData) continue;
    std::string_view rec;
    if (flags & kFlagDelta) {
      // A delta's own patch: its values hold for this frame, and what it
      // lacks lives in an older version.
      RecBody rb = recBody(w.data, off, w.segCodec);
      if (rb.codec->Whole()) {
        rec = rb.body;
      } else {
        auto d = rb.codec->Decompress(body, rb.body);
        if (!d) return false;
        rec = *d;
      }
    } else {
      auto got = wireAt(std::numeric_limits<std::uint64_t>::max() - 1, scratch, false, w, off);
      if (!got) return false;
      rec = *got;
    }
    if (!fn(rec, flags, len)) return true;
  }
  return true;
}

std::shared_ptr<const zoneMap> Collection::computeSegZones(const Segment& seg, std::uint64_t end,
                                                           profileAcc* prof) const {
  auto list = zoneAttrs_.load(std::memory_order_acquire);
  if (!list) return nullptr;
  std::vector<std::pair<std::string, std::uint32_t>> attrs;
  for (const auto& a : *list) {
    // Values sealed at rest never get zones.
    if (!shouldEncrypt(a.first)) attrs.push_back(a);
  }
  // A segment naming attributes through its own dictionary is read in the
  // store's names (wireAt); one whose dictionary was lost cannot be read.
  if (attrs.empty() || seg.dictUnusable.load(std::memory_order_relaxed)) return nullptr;
  std::vector<zoneAcc> acc(attrs.size());
  // The profiled attribute must be one of the zone attributes.
  std::size_t profIdx = attrs.size();
  if (prof != nullptr) {
    for (std::size_t i = 0; i < attrs.size() && profIdx == attrs.size(); i++) {
      if (base::AsciiEqualFold(attrs[i].first, prof->attr)) profIdx = i;
    }
  }
  const bool read = walkSegRecords(seg, end, [&](std::string_view rec, std::uint32_t flags, std::uint64_t len) {
    const bool delta = flags & kFlagDelta;
    if (profIdx < attrs.size()) {
      auto node = wireLookup(rec, attrs[profIdx].first);
      std::pair<zoneClass, double> v{zoneClass::kSparse, 0};
      if (node) v = zoneValue(*node);
      if (v.first == zoneClass::kNumeric) {
        prof->add(v.second, static_cast<std::int64_t>(len));
      } else {
        prof->addUnknown(static_cast<std::int64_t>(len));
      }
    }
    for (std::size_t i = 0; i < attrs.size(); i++) {
      zoneAcc& a = acc[i];
      if (a.opaque) continue;
      auto node = wireLookup(rec, attrs[i].first);
      if (!node) {
        (delta ? a.opaque : a.sparse) = true;
        continue;
      }
      auto [cls, v] = zoneValue(*node);
      if (cls == zoneClass::kOpaque) {
        a.opaque = true;
      } else if (cls == zoneClass::kSparse) {
        a.sparse = true;
      } else if (!a.seen) {
        a.z.Min = a.z.Max = v;
        a.seen = true;
      } else {
        a.z.Min = std::min(a.z.Min, v);
        a.z.Max = std::max(a.z.Max, v);
      }
    }
    return true;
  });
  if (!read) return nullptr;
  auto out = std::make_shared<zoneMap>();
  for (std::size_t i = 0; i < attrs.size(); i++) {
    const zoneAcc& a = acc[i];
    if (a.seen && !a.opaque) (*out)[attrs[i].second] = zoneRange{a.z.Min, a.z.Max, !a.sparse};
  }
  return out;
}

void Collection::sealZonesPending() {
  indexSealedSegments(*this);
  callColSealHook(*this);
  if (!hasZones()) return;
  for (auto& s : shards_) {
    if (!s->zoneSealPending.load(std::memory_order_acquire)) continue;
    // Only segments still the shard's, pinned before the lock is let go:
    // compaction may retire and unmap one at any moment after.
    std::vector<SegPin> segs;
    {
      auto t = s->lockWrite();
      for (auto& seg : s->takeZoneSealLocked()) {
        if (seg && seg->id() < s->segs().size() && s->segs()[seg->id()] == seg) segs.emplace_back(std::move(seg));
      }
      s->unlockWrite(t);
    }
    const std::string attr = profileAttr();
    for (const auto& seg : segs) {
      if (seg->zones.load(std::memory_order_acquire) != nullptr) continue;
      std::optional<profileAcc> acc;
      if (!attr.empty() && seg->profile.load(std::memory_order_acquire) == nullptr) acc.emplace().attr = attr;
      if (auto z = computeSegZones(*seg, seg->used(), acc ? &*acc : nullptr))
        seg->zones.store(std::move(z), std::memory_order_release);
      if (!acc) continue;
      // Also when the zone map could not be made: the profile covers the
      // records read before the one that failed.
      const std::int64_t now = StoreMillis() / 1000;
      if (auto p = acc->finish(profileBucket(), now, now))
        seg->profile.store(std::make_shared<const segProfile>(std::move(*p)), std::memory_order_release);
    }
  }
}

std::shared_ptr<const zonePrefix> Collection::zonePrefixLocked(std::size_t shard) const {
  const Shard& s = *shards_[shard];
  std::vector<std::uint32_t> ids;
  if (auto list = zoneAttrs_.load(std::memory_order_acquire)) {
    for (const auto& a : *list) ids.push_back(a.second);
  }
  auto& slot = zonePrefixes_[shard];
  auto p = slot.load(std::memory_order_acquire);
  const std::size_t v = p ? p->validFrom(s.segs(), ids.size()) : 0;
  if (p && v == s.segs().size() && v == p->segs.size()) return p;
  // Readers may rebuild at once under the read lock: each publishes a whole
  // prefix matching the slots it saw, and uses its own.
  auto next = buildZonePrefix(s.segs(), ids, p.get(), v);
  slot.store(next, std::memory_order_release);
  return next;
}

Collection::ZonedSnapshot Collection::snapshotZoned(std::size_t shard, const zoneScope* scope) const {
  const Shard& s = *shards_[shard];
  std::shared_lock lock(s.mu());
  ZonedSnapshot out;
  out.seq = s.commitSeq();
  std::size_t cut = 0;
  if (scope != nullptr && s.config().appendOnly && hasZones()) {
    auto p = zonePrefixLocked(shard);
    cut = p->cut([this](std::string_view n) { return zoneAttrID(n); }, scope);
    out.skipped = p->count[cut];
  }
  out.windows = s.buildWindowsFromLocked(out.seq, cut);
  return out;
}

std::string Collection::profileAttr() const {
  auto a = profileAttr_.load(std::memory_order_acquire);
  return a ? *a : std::string();
}

void Collection::setProfileAttr(std::string name) {
  profileAttr_.store(std::make_shared<const std::string>(std::move(name)), std::memory_order_release);
}

std::int64_t Collection::profileBucket() const {
  if (profileBucketOpt_ > 0) return profileBucketOpt_;
  if (segSize_ >= 8 && segSize_ <= 0x7FFFFF) return static_cast<std::int64_t>(segSize_ / 8);
  return std::int64_t{1} << 20;
}

std::vector<SegmentProfile> Collection::SegmentProfiles() const {
  std::vector<SegmentProfile> out;
  if (shards_.empty()) return out;
  PinnedSegments segs = shards_[0]->pinSealed();
  for (const auto& seg : segs.segments()) {
    SegmentProfile row;
    row.Segment = static_cast<int>(seg->id());
    if (auto p = seg->profile.load(std::memory_order_acquire)) {
      row.Attr = p->attr;
      row.Bytes = p->totalBytes;
      row.Unknown = p->unknownBytes;
      row.ValueMin = p->valueMin;
      row.ValueMax = p->valueMax;
      row.HasValues = p->haveValues;
      row.Buckets = static_cast<int>(p->breaks.size());
      row.ReceivedMin = p->recvMin;
      row.ReceivedMax = p->recvMax;
      row.ClockSuspect = p->haveValues && p->recvMin != 0 && p->recvMax != 0 &&
                         p->valueMin >= static_cast<double>(p->recvMin - 300) &&
                         p->valueMax <= static_cast<double>(p->recvMax + 300);
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::shared_ptr<const zoneScope> Collection::queryScope(const vm::Query* q) const {
  if (q == nullptr || !hasZones()) return nullptr;
  auto scope = std::make_shared<zoneScope>();
  scope->probes = q->Probes();
  if (q->ProbePlan().size() >= 2) scope->plan = q->ProbePlan();
  scope->ct = q->ReadsCurrentTime();
  if (scope->probes.empty() && !scope->plan) return nullptr;
  // Proves what it can first, so that more windows may be pruned.
  if (scope->ct) (void)foldFor(*q);
  return scope;
}

bool Collection::zoneScopeExcludes(const zoneScope* scope, const SegWindow& w) const {
  if (scope == nullptr || w.zones == nullptr) return false;
  // The probes of a query folded for CurrentTime hold only for records that
  // do not define it. A proof found since the snapshot counts for a segment
  // that stands alone: it covers bytes the window holds.
  if (scope->ct && !w.ctFree &&
      !(w.seg && shards_[0]->ctSegmentsStandAlone() && ctProven(*w.seg, w.used)))
    return false;
  const zoneIdOf idOf = [this](std::string_view n) { return zoneAttrID(n); };
  if (zonePrune(*w.zones, scope->probes, idOf)) return true;
  if (!scope->plan) return false;
  for (const vm::ProbeGroup& g : *scope->plan) {
    if (!zonePrune(*w.zones, g.Probes, idOf)) return false;
  }
  return true;
}

}  // namespace rovel::collections
