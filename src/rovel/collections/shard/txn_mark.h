// Transaction marks: how a transaction over several shards stays all or
// nothing across a crash. Each shard's part of it is written between two
// marks of the transaction, "begin" before its first frame and "end" after its
// last, all at the part's commit sequence. The begin mark names every shard
// taking part and the sequence its part has there. At open after a crash, a
// transaction counts only when every shard it names holds both of its marks;
// otherwise the frames of its parts are left out, wherever they are.
//
// A mark is a delete marker of a system key that no record can have ("\0txn\0"
// and the mark's fields), so readers that do not know marks see a deletion of
// a key that is not there:
//
//   "\0txn\0" | kind u8 ('B' begin, 'E' end) | id u64 |
//   begin only: n u32 | n x (shard u32 | seq u64)
//
// Little-endian. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovel::collections {

inline constexpr std::string_view kTxnMarkPrefix{"\0txn\0", 5};

struct TxnPart {
  std::uint32_t shard = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const TxnPart&, const TxnPart&) = default;
};

struct TxnMark {
  bool begin = false;
  std::uint64_t id = 0;
  std::vector<TxnPart> parts;  // begin marks only
};

// The key of a begin mark of transaction id over parts, or of its end mark.
[[nodiscard]] std::string TxnBeginKey(std::uint64_t id, const std::vector<TxnPart>& parts);
[[nodiscard]] std::string TxnEndKey(std::uint64_t id);
// The mark a deleted key names; nullopt when it is not a well-formed mark, or
// a begin mark names more than maxParts parts.
[[nodiscard]] std::optional<TxnMark> ParseTxnMark(std::string_view key, std::size_t maxParts);
inline bool IsTxnMarkKey(std::string_view key) { return key.starts_with(kTxnMarkPrefix); }

// A fresh transaction id: random per process, then counted, so ids of one run
// never repeat and ids of different runs almost surely never meet.
[[nodiscard]] std::uint64_t NextTxnID();

}  // namespace rovel::collections
