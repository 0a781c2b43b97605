#include "rovel/collections/persist/txn_floor.h"

#include <algorithm>
#include <shared_mutex>

#include "base/atomic_file.h"
#include "base/crc.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/store/collection.h"

namespace rovel::collections {

namespace {

constexpr std::uint32_t kTxnFloorMagic = 0x4c465854;  // "TXFL"
constexpr std::size_t kLeftOutBytes = 12;
// The most shards a floor file of another shard count is read for.
constexpr std::size_t kMaxFloorShards = 4096;

// Whether a segment of the shard may still hold a frame at seq.
bool mayHold(const Shard& sh, std::uint64_t seq) {
  return std::any_of(sh.segs().begin(), sh.segs().end(), [&](const auto& s) {
    return s && (s->maxSeq() == 0 || (s->minSeq() <= seq && seq <= s->maxSeq()));
  });
}

}  // namespace

std::string encodeTxnFloors(const TxnFloors& f) {
  std::string out(12 + 8 * f.floor.size() + 4 + kLeftOutBytes * f.leftOut.size() + 4, '\0');
  char* p = out.data();
  StoreU32(p, kTxnFloorMagic);
  StoreU32(p + 4, 1);
  StoreU32(p + 8, static_cast<std::uint32_t>(f.floor.size()));
  p += 12;
  for (std::uint64_t v : f.floor) {
    StoreU64(p, v);
    p += 8;
  }
  StoreU32(p, static_cast<std::uint32_t>(f.leftOut.size()));
  p += 4;
  for (const TxnPart& t : f.leftOut) {
    StoreU32(p, t.shard);
    StoreU64(p + 4, t.seq);
    p += kLeftOutBytes;
  }
  StoreU32(p, base::Crc32(std::string_view(out).substr(0, out.size() - 4)));
  return out;
}

std::optional<TxnFloors> decodeTxnFloors(std::string_view b, std::size_t n) {
  if (b.size() < 12 + 8 * n + 8) return std::nullopt;
  if (base::Crc32(b.substr(0, b.size() - 4)) != LoadU32(b.data() + b.size() - 4)) return std::nullopt;
  if (LoadU32(b.data()) != kTxnFloorMagic || LoadU32(b.data() + 4) != 1 || LoadU32(b.data() + 8) != n)
    return std::nullopt;
  TxnFloors f;
  const char* p = b.data() + 12;
  for (std::size_t i = 0; i < n; i++, p += 8) f.floor.push_back(LoadU64(p));
  const std::uint32_t m = LoadU32(p);
  p += 4;
  if (m > kMaxTxnLeftOut || b.size() != 12 + 8 * n + 4 + kLeftOutBytes * std::size_t{m} + 4) return std::nullopt;
  for (std::uint32_t i = 0; i < m; i++, p += kLeftOutBytes) {
    const TxnPart t{LoadU32(p), LoadU64(p + 4)};
    if (t.shard >= n) return std::nullopt;
    f.leftOut.push_back(t);
  }
  return f;
}

base::Result<TxnFloors> readTxnFloors(base::Fs& fs, const std::string& dir, std::size_t n) {
  const std::string path = dir + "/" + kTxnFloorFile;
  if (!fs.Exists(path)) return TxnFloors{std::vector<std::uint64_t>(n, 0), {}};
  const std::size_t most = std::max<std::size_t>(n, kMaxFloorShards);
  auto data = base::ReadSmallFile(fs, path, 12 + 8 * most + 8 + kLeftOutBytes * kMaxTxnLeftOut);
  if (!data) return std::unexpected(base::Error::Wrap("collections: read " + path, data.error()));
  auto f = decodeTxnFloors(*data, n);
  // A store reopened with another shard count keeps the floors of the shard
  // directories both counts share; a new shard starts at 0, and a shard no
  // longer opened takes its left-out parts with it.
  if (!f && data->size() >= 12) {
    const std::uint32_t was = LoadU32(data->data() + 8);
    if (was != n && was <= kMaxFloorShards) {
      if (auto g = decodeTxnFloors(*data, was)) {
        g->floor.resize(n, 0);
        std::erase_if(g->leftOut, [n](const TxnPart& t) { return t.shard >= n; });
        f = std::move(g);
      }
    }
  }
  if (!f) {
    return std::unexpected(base::Error::New(
        "collections: " + path +
        " is damaged: it says which transactions over several shards had finished; remove it to open the "
        "table judging every transaction by the marks its shards still hold"));
  }
  return std::move(*f);
}

bool settleTxnFloors(Collection& c, base::Fs& fs, const std::string& dir) {
  const std::size_t n = c.shardCount();
  if (n < 2 || dir.empty() || c.shard(0).config().appendOnly || !c.shard(0).persistent()) return true;
  std::vector<std::uint64_t> cut(n);
  {
    // Ascending, as a commit over several shards takes them: with all held,
    // no transaction is part way written.
    std::vector<std::shared_lock<base::RWMutex>> held;
    held.reserve(n);
    for (std::size_t i = 0; i < n; i++) {
      held.emplace_back(c.shard(i).mu());
      cut[i] = c.shard(i).commitSeq();
    }
  }
  for (std::size_t i = 0; i < n; i++) {
    if (auto st = c.shard(i).syncFor(cut[i]); !st) return false;
  }
  TxnFloors f;
  std::vector<std::vector<std::uint64_t>> kept(n);
  // The shards hold what the file last said (loaded at open, or written by
  // the last settle): where nothing moved, as at every clean open, the file
  // already says it and a rewrite would only wait on the disk.
  bool same = true;
  for (std::size_t i = 0; i < n; i++) {
    Shard& sh = c.shard(i);
    std::shared_lock lock(sh.mu());
    f.floor.push_back(std::max(cut[i], sh.txnFloor()));
    for (std::uint64_t seq : sh.txnLeftOut()) {
      if (!mayHold(sh, seq)) continue;
      kept[i].push_back(seq);
      f.leftOut.push_back({static_cast<std::uint32_t>(i), seq});
    }
    same = same && f.floor[i] == sh.txnFloor() && kept[i] == sh.txnLeftOut();
  }
  if (f.leftOut.size() > kMaxTxnLeftOut) return false;
  const std::string path = dir + "/" + kTxnFloorFile;
  if (same && fs.Exists(path)) return true;
  if (!base::WriteFileAtomic(fs, path, encodeTxnFloors(f))) return false;
  for (std::size_t i = 0; i < n; i++) {
    Shard& sh = c.shard(i);
    sh.setTxnFloor(f.floor[i]);
    sh.setTxnLeftOut(std::move(kept[i]));
  }
  return true;
}

}  // namespace rovel::collections
