// The key proofs a server holds at a clean stop, carried to its next start so
// that the first point SELECT after a restart adopts a proof instead of
// waiting for one to be built from the whole table.
//
// Each proof is tied to the head of its table's watch it holds and to a
// fingerprint of the table's files taken after the store closed (and of the
// settings that shape what a watch shows of a record); the next
// start adopts it only when the files are as they were left and the head it
// opens at has the same sequences: no record can then differ from those the
// proof was fed.
//
// The file: "VKPS" (u32), version 1 (u32), the count (u32), then for each
// proof the table's name, the key attribute (strings: u32 length, bytes), the
// caller's visibility (u8: 1 private attributes, 2 private keys), the
// fingerprint (u64), the head (string) and the proof in the KeyProof reply
// body's form (string); last the CRC-32 of every byte before it. All numbers
// are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/dbrpc/key_proof.h"

namespace rovel::dbrpc {

inline constexpr std::string_view kKeyProofFile = "key_proofs.saved";
// No more proofs than a server keeps, nor more bytes than this, are read or
// written.
inline constexpr size_t kMaxSavedKeyProofs = 64;
inline constexpr size_t kMaxKeyProofFileBytes = size_t{32} << 20;

struct SavedKeyProof {
  std::string Table;
  std::string KeyAttr;
  bool IncludePrivate = false;
  bool Privileged = false;
  uint64_t Fingerprint = 0;
  // The watch head the proof holds: its cursor, or the head it gave up at.
  std::string At;
  keyProof Proof;
};

// The proofs past kMaxSavedKeyProofs, and those that would take the file past
// kMaxKeyProofFileBytes, are left out.
std::string EncodeKeyProofFile(const std::vector<SavedKeyProof>& proofs);
// An error unless the checksum, magic, version, every count and length, and
// each proof's form hold.
base::Result<std::vector<SavedKeyProof>> DecodeKeyProofFile(std::string_view b);

}  // namespace rovel::dbrpc
