// Truncation and the whole-store walks of decoded records (see collection.h).
#include <shared_mutex>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/shard/read_failures.h"
#include "rovel/collections/store/shard_walk.h"
#include "rovel/collections/shard/watch_hub.h"

namespace rovel::collections {
namespace {

bool isSystemKey(std::string_view key) { return !key.empty() && key[0] == '\0'; }

enum class Which { kUser, kSystem };

}  // namespace

void Collection::Truncate() {
  for (auto& s : shards_) {
    std::vector<std::shared_ptr<Segment>> reap, held;
    {
      auto t = s->lockWrite();
      reap = s->truncateLocked(held);
      if (hub_) hub_->kick();
      s->unlockWrite(t);
    }
    // Files go outside the lock; a failed removal leaves an orphan file that
    // no shard names any more.
    for (auto& seg : reap) (void)seg->reapAndHook();
    // Truncate has no error path: a failed rename leaves the file named until
    // its last reader lets go.
    for (auto& seg : held) (void)seg->renameRetired();
  }
  clearOrdered();
}

namespace {

// Walks shard windows at seq and hands the decoded records of the wanted kind
// to visit; false when the visitor stopped.
bool visitDecoded(const Collection& c, std::uint64_t seq, const WindowSet& windows, bool keyless,
                  Which which, Collection::AdVisitor visit) {
  return c.forEachVisibleKeyed(
      seq, windows, keyless,
      [&](std::string_view key, std::string_view bytes, const Codec* codec,
          const SegDictHandle* dict) {
        if (isSystemKey(key) != (which == Which::kSystem)) return true;
        auto ad = c.decodeAdDictAs(dict, bytes, codec, keyless);
        if (!ad) {
          countUnreadableRecord(kReasonDecode);
          return true;
        }
        return visit(std::string(key), std::move(*ad));
      });
}

}  // namespace

bool Collection::forEachAdAs(AdVisitor visit, bool keyless) const {
  for (const auto& s : shards_) {
    Shard::Snapshot snap = s->snapshot();
    if (!visitDecoded(*this, snap.seq, snap.windows, keyless, Which::kUser, visit)) return false;
  }
  return true;
}

ShardPin pinShard(const Collection& c, std::size_t shard) {
  return std::make_shared<const Shard::Snapshot>(c.shard(shard).snapshot());
}

bool forEachStored(const Collection& c, const ShardPin& pin, StoredVisitor visit) {
  const auto* snap = static_cast<const Shard::Snapshot*>(pin.get());
  return c.forEachVisibleKeyed(snap->seq, snap->windows, false,
                               [&](std::string_view key, std::string_view bytes, const Codec* codec,
                                   const SegDictHandle* dict) {
                                 if (isSystemKey(key)) return true;
                                 return visit(StoredRecord{std::string(key), std::string(bytes), codec, dict});
                               });
}

std::optional<ast::RovelPtr> decodeStored(const Collection& c, const StoredRecord& r) {
  auto ad = c.decodeAdDictAs(r.dict, r.bytes, r.codec, false);
  if (!ad) {
    countUnreadableRecord(kReasonDecode);
    return std::nullopt;
  }
  return std::move(*ad);
}

bool Collection::forEachAdAtAs(SeqFor seqFor, bool keyless, AdVisitor visit) const {
  for (std::size_t i = 0; i < shards_.size(); i++) {
    const std::uint64_t seq = seqFor(i);
    WindowSet windows = shards_[i]->snapshotAt(seq);
    if (!visitDecoded(*this, seq, windows, keyless, Which::kUser, visit)) return false;
  }
  return true;
}

void Collection::ForEachSystemAd(AdVisitor visit) const {
  for (const auto& s : shards_) {
    Shard::Snapshot snap = s->snapshot();
    if (!visitDecoded(*this, snap.seq, snap.windows, false, Which::kSystem, visit)) return;
  }
}

}  // namespace rovel::collections
