// Live delivery of a watch, one by one or coalesced per key, and the fan-out
// of a parent's change to its children.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "rovel/collections/shard/walk.h"
#include "rovel/collections/store/watch_run.h"

namespace rovel::collections {
namespace {

// How long one wait on the queue lasts before the context is looked at
// again; the context's callback normally wakes the wait first.
constexpr std::chrono::milliseconds kIdleWait{500};

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool WatchRun::deliverLive(const RawEvent& ev, std::uint64_t stamp, bool withCursor) {
  if (!ev.key) return true;
  WatchEvent out;
  if (ev.deleted) {
    if (hidden(*ev.key)) return true;
    out.Kind = WatchKind::Delete;
  } else {
    out.Ad = watchAdAs(*ev.key, ev.ad ? std::string_view(*ev.ad) : std::string_view(), ev.codec);
    if (!out.Ad) return true;
    out.Kind = WatchKind::Upsert;
  }
  out.Key = *ev.key;
  if (withCursor) out.Cursor = cursorOf(pos_);
  out.Stamp = stamp;
  return deliver(out);
}

void WatchRun::liveImmediate() {
  WatchEvent lagged;
  lagged.Kind = WatchKind::Lagged;
  for (;;) {
    if (w_->lagged()) {
      (void)deliver(lagged);
      return;
    }
    std::optional<RawEvent> ev = w_->receive(kIdleWait);
    if (!ev) {
      if (w_->interrupted() || ctx_->Done()) return;
      continue;
    }
    if (w_->lagged()) {
      (void)deliver(lagged);
      return;
    }
    if (ev->wake || ev->seq <= to_[ev->shard]) continue;
    pos_[ev->shard] = std::max(pos_[ev->shard], ev->through);
    if (isParentChange(*ev)) {
      for (const RawEvent& child : fanoutChildren(*ev)) {
        if (!deliverLive(child, ev->stamp, true)) return;
      }
      continue;
    }
    if (!deliverLive(*ev, ev->stamp, true)) return;
  }
}

void WatchRun::liveCoalesced() {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(c_.watchCoalesce_);
  // The newest event of each key since the last flush, in the order of each
  // key's first event. Bounded by the watcher's queue capacity: a full buffer
  // is flushed at once.
  std::vector<RawEvent> buf;
  std::unordered_map<std::string, std::size_t> at;
  const std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(c_.watchBuf_, 1));
  bool stopped = false;
  auto put = [&](RawEvent ev) {
    auto [it, fresh] = at.emplace(*ev.key, buf.size());
    if (fresh) {
      buf.push_back(std::move(ev));
    } else {
      buf[it->second] = std::move(ev);
    }
  };
  auto flush = [&] {
    if (buf.empty()) return;
    std::vector<RawEvent> taken;
    taken.swap(buf);
    at.clear();
    // Only the last event that is delivered carries the cursor.
    std::size_t last = taken.size();
    for (std::size_t k = taken.size(); k-- > 0;) {
      const RawEvent& e = taken[k];
      if (e.deleted ? !hidden(*e.key) : static_cast<bool>(watchAdAs(*e.key, *e.ad, e.codec))) {
        last = k;
        break;
      }
    }
    for (std::size_t k = 0; k < last + 1 && k < taken.size(); k++) {
      if (!deliverLive(taken[k], taken[k].stamp, k == last)) {
        stopped = true;
        return;
      }
    }
  };
  WatchEvent lagged;
  lagged.Kind = WatchKind::Lagged;
  auto next = Clock::now() + period;
  while (!w_->lagged()) {
    const auto now = Clock::now();
    if (now >= next) {
      flush();
      if (stopped) return;
      next = now + period;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
                      std::chrono::milliseconds(1);
    std::optional<RawEvent> ev = w_->receive(std::min<std::chrono::milliseconds>(wait, kIdleWait));
    if (!ev) {
      if (w_->interrupted() || ctx_->Done()) return;
      continue;
    }
    if (w_->lagged()) break;
    if (ev->wake || ev->seq <= to_[ev->shard]) continue;
    pos_[ev->shard] = std::max(pos_[ev->shard], ev->through);
    if (isParentChange(*ev)) {
      for (RawEvent& child : fanoutChildren(*ev)) put(std::move(child));
    } else {
      put(std::move(*ev));
    }
    if (buf.size() >= cap) {
      flush();
      if (stopped) return;
    }
  }
  flush();
  if (!stopped) (void)deliver(lagged);
}

// ---- parents and children ----

WatchRun::Sig WatchRun::nonPrivateSig(const ast::Rovel& rec) const {
  // Sealed values read as undefined to a keyless reader of an inline store;
  // they must not count as changes.
  const bool skipUndefined = keyless_ && c_.sealer_ && c_.inline_;
  Sig sig;
  for (const auto& a : rec.Attributes) {
    std::string name = lowerCopy(a->Name);
    if (c_.parentPrivate_ && c_.parentPrivate_->count(name) != 0) continue;
    if (skipUndefined && a->Value && a->Value->kind() == ast::NodeKind::UndefinedLiteral) {
      sig.erase(name);
      continue;
    }
    // The last of two entries with one name is the one a lookup finds.
    sig[std::move(name)] = a->Value ? a->Value->String() : "undefined";
  }
  return sig;
}

void WatchRun::seedParentSig(const Shard::Snapshot& snap) {
  c_.forEachVisibleKeyed(snap.seq, snap.windows, keyless_,
                         [&](std::string_view key, std::string_view bytes, const Codec* codec,
                             const SegDictHandle*) {
                           if (!hidden(key)) return true;
                           auto rec = c_.decodeAdDictAs(nullptr, bytes, codec, keyless_);
                           if (rec) sigs_[std::string(key)] = nonPrivateSig(**rec);
                           return true;
                         });
}

std::vector<RawEvent> WatchRun::fanoutChildren(const RawEvent& parent) {
  std::vector<RawEvent> out;
  if (!parent.ad) return out;
  auto rec = c_.decodeAdDictAs(nullptr, *parent.ad, parent.codec, keyless_);
  if (!rec) return out;
  Sig sig = nonPrivateSig(**rec);
  auto [it, fresh] = sigs_.try_emplace(*parent.key);
  const bool same = !fresh && it->second == sig;
  it->second = std::move(sig);
  if (same) return out;  // no inherited attribute changed

  const std::string& pkey = *parent.key;
  Shard& s = *c_.shards_[c_.shardOf(pkey, c_.hash(pkey))];
  Shard::Snapshot snap = s.snapshotCommitted();
  c_.forEachVisibleKeyed(snap.seq, snap.windows, keyless_,
                         [&](std::string_view key, std::string_view bytes, const Codec* codec,
                             const SegDictHandle*) {
                           if (hidden(key)) return true;
                           auto p = c_.parentKeyFor_(key);
                           if (!p || *p != pkey) return true;
                           RawEvent ev;
                           ev.shard = parent.shard;
                           ev.seq = parent.seq;
                           ev.key = std::make_shared<const std::string>(key);
                           ev.ad = std::make_shared<const std::string>(
                               c_.toSelfContainedAs(nullptr, bytes, codec, keyless_));
                           ev.codec = codec;
                           out.push_back(std::move(ev));
                           return true;
                         });
  return out;
}

}  // namespace rovel::collections
