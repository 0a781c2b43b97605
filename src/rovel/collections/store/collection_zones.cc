// Zone maps of sealed segments and the zone scopes of reads: a sealed
// segment gets, per zone attribute, the smallest and largest numeric value of
// its records, and a read skips every window whose zone map proves that none
// of its records can match.
//
// Zone maps are computed once per segment, right after the write that sealed
// it, outside the shard's lock: the segment takes no appends any more, and
// until its map is published readers simply scan it.
#include <limits>
#include <shared_mutex>

#include "rovel/collections/format/frame.h"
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
  if (names.empty()) return;
  std::lock_guard lock(zoneAttrsMu_);
  auto cur = zoneAttrs_.load(std::memory_order_acquire);
  auto next = std::make_shared<zoneAttrList>(cur ? *cur : zoneAttrList{});
  for (const std::string& name : names) {
    if (name.empty() || name.find('.') != std::string::npos || shouldEncrypt(name)) continue;
    const std::uint32_t id = intern_->Intern(name);
    bool known = false;
    for (const auto& z : *next) known = known || z.second == id;
    if (!known) next->emplace_back(name, id);
  }
  zoneAttrs_.store(std::move(next), std::memory_order_release);
  hasZones_.store(true, std::memory_order_release);
}

std::pair<std::uint32_t, bool> Collection::zoneAttrID(std::string_view name) const {
  return intern_->LookupID(name);
}

std::shared_ptr<const zoneMap> Collection::computeSegZones(const Segment& seg, std::uint64_t end) const {
  auto list = zoneAttrs_.load(std::memory_order_acquire);
  if (!list) return nullptr;
  std::vector<std::pair<std::string, std::uint32_t>> attrs;
  for (const auto& a : *list) {
    // Values sealed at rest never get zones.
    if (!shouldEncrypt(a.first)) attrs.push_back(a);
  }
  if (attrs.empty() || seg.dict.load() != nullptr || seg.dictUnusable.load(std::memory_order_relaxed))
    return nullptr;
  end = std::min<std::uint64_t>(end, seg.used());
  SegWindow w;
  w.data = std::string_view(seg.data(), static_cast<std::size_t>(end));
  w.used = end;
  w.segCodec = seg.codec();
  // The window borrows the segment; the caller keeps it alive.
  w.seg = std::shared_ptr<Segment>(std::shared_ptr<Segment>(), const_cast<Segment*>(&seg));
  w.dmg = seg.damage.load();
  std::vector<zoneAcc> acc(attrs.size());
  std::string scratch, body;
  std::uint64_t pos = 0;
  while (pos + kFrameHeader <= end) {
    if (w.dmg != nullptr) {
      if (auto [spanEnd, in] = w.dmg->find(static_cast<std::uint32_t>(pos)); in) {
        if (spanEnd <= pos) return nullptr;
        pos = spanEnd;
        continue;
      }
    }
    const char* f = w.data.data() + pos;
    const std::uint64_t len = LoadU32(f + kOffFrameLen);
    if (len == 0) break;
    if (len % 8 != 0 || len > end - pos) return nullptr;
    const auto off = static_cast<std::uint32_t>(pos);
    pos += len;
    const std::uint32_t flags = LoadU32(f + kOffFlags);
    if (flags & kFlagNotData) continue;
    const bool delta = flags & kFlagDelta;
    std::string_view rec;
    if (delta) {
      // A delta's own patch: its values hold for this frame, and what it
      // lacks lives in an older version.
      RecBody rb = recBody(w.data, off, w.segCodec);
      if (rb.codec->Whole()) {
        rec = rb.body;
      } else {
        auto d = rb.codec->Decompress(body, rb.body);
        if (!d) return nullptr;
        rec = *d;
      }
    } else {
      auto got = wireAt(std::numeric_limits<std::uint64_t>::max() - 1, scratch, false, w, off);
      if (!got) return nullptr;
      rec = *got;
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
  }
  auto out = std::make_shared<zoneMap>();
  for (std::size_t i = 0; i < attrs.size(); i++) {
    const zoneAcc& a = acc[i];
    if (a.seen && !a.opaque) (*out)[attrs[i].second] = zoneRange{a.z.Min, a.z.Max, !a.sparse};
  }
  return out;
}

void Collection::sealZonesPending() {
  indexSealedSegments(*this);
  if (!hasZones()) return;
  for (auto& s : shards_) {
    if (!s->zoneSealPending.load(std::memory_order_acquire)) continue;
    std::vector<std::shared_ptr<Segment>> segs;
    {
      auto t = s->lockWrite();
      segs = s->takeZoneSealLocked();
      s->unlockWrite(t);
    }
    for (const auto& seg : segs) {
      if (seg->zones.load(std::memory_order_acquire) != nullptr) continue;
      if (auto z = computeSegZones(*seg, seg->used())) seg->zones.store(std::move(z), std::memory_order_release);
    }
  }
}

std::shared_ptr<const zoneScope> Collection::queryScope(const vm::Query* q) const {
  if (q == nullptr || !hasZones()) return nullptr;
  auto scope = std::make_shared<zoneScope>();
  scope->probes = q->Probes();
  if (q->ProbePlan().size() >= 2) scope->plan = q->ProbePlan();
  scope->ct = q->ReadsCurrentTime();
  if (scope->probes.empty() && !scope->plan) return nullptr;
  return scope;
}

bool Collection::zoneScopeExcludes(const zoneScope* scope, const SegWindow& w) const {
  if (scope == nullptr || w.zones == nullptr) return false;
  // The probes of a query folded for CurrentTime hold only for records that
  // do not define it, which no window is proven to hold yet.
  if (scope->ct) return false;
  const zoneIdOf idOf = [this](std::string_view n) { return zoneAttrID(n); };
  if (zonePrune(*w.zones, scope->probes, idOf)) return true;
  if (!scope->plan) return false;
  for (const vm::ProbeGroup& g : *scope->plan) {
    if (!zonePrune(*w.zones, g.Probes, idOf)) return false;
  }
  return true;
}

}  // namespace rovel::collections
