// The byte form of the engine's messages between nodes. Each message is a
// 4-byte little-endian length and that many bytes of body (at most
// kMaxMessage); an install-snapshot body is followed by the snapshot file's
// bytes, DataSize of them, which the receiver streams to a file.
//
// Body: u8 version 1, u8 type, u64 sender ID, u16 + bytes sender address,
// then the type's fields (u64 numbers, u8 flags; entries as u32 count then
// u64 term, u8 type, u32 length, bytes; a configuration as u32 count then
// u64 ID, u8 role, u16 + bytes address). A peer's bytes are hostile: every
// count and length is checked against what remains before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "ha/consistent/node/log_store.h"

struct raft_message;

namespace consistent::wire {

inline constexpr size_t kMaxMessage = 16u << 20;
inline constexpr size_t kMaxAddress = 1024;
inline constexpr uint32_t kMaxServers = 4096;
// The largest snapshot a peer may announce.
inline constexpr uint64_t kMaxSnapshot = uint64_t{1} << 42;

struct ServerInfo {
  uint64_t ID = 0;
  std::string Address;
  int Role = 0;
  bool operator==(const ServerInfo&) const = default;
};

struct Message {
  uint16_t Type = 0;
  uint64_t ServerID = 0;  // the sender
  std::string ServerAddress;
  uint64_t Term = 0;
  // request vote
  uint64_t CandidateID = 0;
  uint64_t LastLogIndex = 0;  // also append result, timeout now
  uint64_t LastLogTerm = 0;   // also timeout now
  bool DisruptLeader = false;
  bool PreVote = false;
  // request vote result
  bool VoteGranted = false;
  uint8_t PreVoteTri = 0;
  // append entries
  uint64_t PrevLogIndex = 0;
  uint64_t PrevLogTerm = 0;
  uint64_t LeaderCommit = 0;
  std::vector<LogEntry> Entries;
  // append result
  uint64_t Rejected = 0;
  // install snapshot
  uint64_t LastIndex = 0;
  uint64_t SnapTerm = 0;
  uint64_t ConfIndex = 0;
  std::vector<ServerInfo> Conf;
  uint64_t DataSize = 0;
};

// The body of m as sent by (fromID, fromAddr); an install snapshot announces
// dataSize bytes following the body. Refused: an unknown type, an address or
// configuration beyond the limits, a body larger than kMaxMessage.
[[nodiscard]] base::Result<std::string> Encode(const raft_message& m, uint64_t fromID, const std::string& fromAddr,
                                               uint64_t dataSize);

// As Encode, but an append whose body would pass limit is sent as several
// appends of consecutive runs of its entries (each naming the entry before
// it as its previous one), each body within limit. Refused: one entry that
// alone passes the limit.
[[nodiscard]] base::Result<std::vector<std::string>> EncodeParts(const raft_message& m, uint64_t fromID,
                                                                 const std::string& fromAddr, uint64_t dataSize,
                                                                 size_t limit = kMaxMessage);

// The 4-byte length prefix of a body.
[[nodiscard]] std::string Prefix(size_t bodyLen);
// The length a prefix announces; refused beyond kMaxMessage.
[[nodiscard]] base::Result<size_t> DecodePrefix(std::span<const std::byte, 4> p);

[[nodiscard]] base::Result<Message> Decode(std::span<const std::byte> body);

// Fills out (zeroed first) for the engine: its entries, batch, configuration
// and snapshot data in raft_malloc'd memory the engine takes over; address
// points into m, which must outlive the engine's use of out. An install
// snapshot's data is snapData (copied).
[[nodiscard]] base::Status ToRaft(const Message& m, const std::string& snapData, raft_message* out);

// Releases what ToRaft allocated when the engine did not take it.
void FreeRaft(raft_message* out);

}  // namespace consistent::wire
