// Table snapshots: a self-contained byte stream of every live record of one
// table (magic, encryption header, records in compressed frames, end mark),
// and its reader. The stream calls on DB live in db.h; this header holds the
// keys a restore may be given and the pieces tests and fuzzers reach.
//
// Stream: "ZUVASNP2" (binary record bodies) or "ZUVASNP1" (old line text
// bodies); a flag byte; when encrypted the master-key rows (JSON), the
// snapshot-key nonce and the snapshot key sealed under the backup key, each a
// chunk (uvarint length, bytes); frames (uvarint count >= 1, chunk payload);
// a zero byte. A payload is zstd data of count entries (chunk key, chunk
// body); encrypted, it is a nonce length byte, the nonce and AES-256-GCM
// ciphertext with tag of the zstd data.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/crypt/crypt.h"

namespace rovel::db {

// Every field may be absent; a restore tries them in this order.
struct SnapshotKeys {
  std::optional<std::string> SnapshotKey;
  std::optional<std::string> BackupKey;
  std::optional<std::string> MasterKey;
  std::optional<std::vector<crypt::KEK>> PoolKeys;
};

inline constexpr std::string_view kSnapshotMagicV2 = "ZUVASNP2";
inline constexpr std::string_view kSnapshotMagicV1 = "ZUVASNP1";
inline constexpr std::size_t kSnapshotFrameRecords = 256;
// The largest chunk, and the largest decompressed frame, a reader accepts.
inline constexpr std::uint64_t kSnapshotChunkMax = 1ull << 30;

// A snapshot's records as read and checked, before any is stored: each
// frame's entries (chunk key, chunk body in the binary record format with
// inline names) as one byte string, so that staging costs about the records'
// encoded size rather than their decoded trees.
struct StagedRecords {
  struct Frame {
    std::string entries;
    std::uint64_t count = 0;
  };
  std::vector<Frame> frames;
  std::uint64_t records() const;
  // The bytes the staged frames hold on the heap.
  std::size_t bytes() const;
};

// Reads exactly n bytes: none read is "EOF", some is "unexpected EOF".
[[nodiscard]] base::Status readSnapshotFull(std::istream& in, char* dst, std::size_t n);
// A chunk (uvarint length, bytes) of at most kSnapshotChunkMax bytes.
[[nodiscard]] base::Result<std::string> readSnapshotChunk(std::istream& in);
// Appends bytes to out as a chunk readSnapshotChunk reads back.
void writeSnapshotChunk(std::string& out, std::string_view bytes);

[[nodiscard]] base::Status checkSnapshotWriteVersion(std::int64_t v);

// The zstd data in, at most limit bytes out ("frame holds more than %d
// bytes" beyond).
[[nodiscard]] base::Result<std::string> decompressSnapshotFrame(std::string_view in, std::size_t limit);

// A version-1 body (old line text, private attributes included) as a record.
[[nodiscard]] base::Result<ast::RovelPtr> parseSnapshotV1Ad(std::string_view text);
// The version-1 text of a record: its attributes in canonical order, one
// "Name = expression" line each in the old syntax, no final newline.
[[nodiscard]] std::string v1Text(const ast::RovelPtr& record);

}  // namespace rovel::db
