/*
 * Builds and parses the byte keys of transaction marks and hands out their ids. Both builders
 * start from one fixed-size head, to which a begin key adds a part count and the parts. The parser
 * takes only exact lengths, so trailing bytes make a key malformed.
 */
#include "rovel/collections/shard/txn_mark.h"

#include <atomic>
#include <random>

#include "rovel/collections/format/frame.h"

namespace rovel::collections {

namespace {

constexpr std::size_t kHead = kTxnMarkPrefix.size() + 1 + 8;
constexpr std::size_t kPartLen = 12;

std::string markHead(char kind, std::uint64_t id) {
  std::string k(kTxnMarkPrefix);
  k.push_back(kind);
  k.resize(kHead);
  StoreU64(k.data() + kTxnMarkPrefix.size() + 1, id);
  return k;
}

}  // namespace

std::string TxnBeginKey(std::uint64_t id, const std::vector<TxnPart>& parts) {
  std::string k = markHead('B', id);
  k.resize(kHead + 4 + parts.size() * kPartLen);
  StoreU32(k.data() + kHead, static_cast<std::uint32_t>(parts.size()));
  char* p = k.data() + kHead + 4;
  for (const TxnPart& t : parts) {
    StoreU32(p, t.shard);
    StoreU64(p + 4, t.seq);
    p += kPartLen;
  }
  return k;
}

std::string TxnEndKey(std::uint64_t id) { return markHead('E', id); }

std::optional<TxnMark> ParseTxnMark(std::string_view key, std::size_t maxParts) {
  // The length check keeps the kind and id reads below in bounds.
  if (!IsTxnMarkKey(key) || key.size() < kHead) return std::nullopt;
  TxnMark m;
  const char kind = key[kTxnMarkPrefix.size()];
  m.id = LoadU64(key.data() + kTxnMarkPrefix.size() + 1);
  if (kind == 'E') {
    if (key.size() != kHead) return std::nullopt;
    return m;
  }
  if (kind != 'B' || key.size() < kHead + 4) return std::nullopt;
  m.begin = true;
  const std::uint32_t n = LoadU32(key.data() + kHead);
  // The cap comes before the reserve, so a corrupt count cannot force a huge allocation. Two parts
  // need exactly 14 + 4 + 2 * 12 = 42 bytes.
  if (n > maxParts || key.size() != kHead + 4 + std::size_t{n} * kPartLen) return std::nullopt;
  m.parts.reserve(n);
  const char* p = key.data() + kHead + 4;
  for (std::uint32_t i = 0; i < n; i++, p += kPartLen) m.parts.push_back({LoadU32(p), LoadU64(p + 4)});
  return m;
}

std::uint64_t NextTxnID() {
  static std::atomic<std::uint64_t> next{[] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }()};
  // Relaxed order is enough: the atomic add alone gives concurrent callers distinct ids.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace rovel::collections
