// The store's watch read-outs: the publication watermark and the cursor of
// the present state.
#include "rovel/collections/collection.h"
#include "rovel/collections/watch_hub.h"

namespace rovel::collections {

namespace {
const base::Error ErrNoWatches =
    base::Error::New("collections: Watch requires Options.WatchHistory > 0");
}  // namespace

std::uint64_t Collection::WatchWatermark() const {
  if (!hub_) return 0;
  const std::int64_t ms = unixMillis();
  const std::uint64_t now = ms > 0 ? static_cast<std::uint64_t>(ms) * 1000 : 0;
  std::uint64_t low = ~std::uint64_t{0};
  for (const auto& s : shards_) {
    if (PubOrder* p = s->publication()) low = std::min(low, p->watermark(now));
  }
  return shards_.empty() ? 0 : low;
}

base::Result<std::string> Collection::WatchCursor() {
  if (!hub_) return std::unexpected(ErrNoWatches);
  std::vector<std::uint64_t> seqs;
  seqs.reserve(shards_.size());
  for (auto& s : shards_) {
    const std::uint64_t seq = s->commitSeq();
    // A cursor never names a commit that a crash could lose.
    VELMAR_TRY(s->syncFor(seq));
    seqs.push_back(seq);
  }
  return encodeCursor(hub_->epoch(), seqs);
}

}  // namespace rovel::collections
