// Writer and reader of table snapshot streams (see snapshot.h). A restore
// reads and checks the whole stream before it touches the table, so a cut or
// damaged stream leaves the table as it was.
#include "rovel/db/snapshot.h"

#include <zstd.h>

#include <algorithm>
#include <istream>
#include <memory>
#include <thread>
#include <ostream>

#include "base/format.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/crypt/key_rows_json.h"
#include "rovel/collections/store/shard_walk.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/db/db.h"
#include "rovel/db/ordered_pool.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel::db {

namespace {

// The two sentinels tell a stream that ended before an item began from one that was cut inside it.
const base::Error kEOF = base::Error::Sentinel("EOF");
const base::Error kUnexpectedEOF = base::Error::Sentinel("unexpected EOF");

// One compression and one decompression context per thread, made on first use.
struct ZstdContexts {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ~ZstdContexts() {
    ZSTD_freeCCtx(c);
    ZSTD_freeDCtx(d);
  }
};
ZstdContexts& zstdContexts() {
  // A zstd context must not be used by two threads at once, so each worker gets its own; the
  // destructor frees both halves when the thread ends.
  thread_local ZstdContexts z;
  return z;
}

// Seven bits per byte, lowest group first, with the high bit set on all but the last byte. 300
// becomes 0xAC 0x02: the cast keeps the low eight bits of 300 | 0x80, and 300 >> 7 is 2.
void writeUvarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

base::Status writeOut(std::ostream& out, std::string_view bytes) {
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream state is sticky, so a failure from an earlier write is reported here too.
  if (!out) return std::unexpected(base::Error::New("db: writing snapshot: stream write failed"));
  return {};
}

}  // namespace

// A length as varint, then the bytes: "abc" takes four bytes, the first of them 3, and an empty
// string takes a single zero byte.
void writeSnapshotChunk(std::string& out, std::string_view bytes) {
  writeUvarint(out, bytes.size());
  out.append(bytes);
}

// Reads exactly n bytes or fails. For n = 8, a stream with nothing left gives EOF and one with
// five bytes left gives unexpected EOF.
base::Status readSnapshotFull(std::istream& in, char* dst, std::size_t n) {
  in.read(dst, static_cast<std::streamsize>(n));
  auto got = static_cast<std::size_t>(in.gcount());
  if (got == n) return {};
  return std::unexpected(got == 0 ? kEOF : kUnexpectedEOF);
}

// The inverse of writeUvarint, for a stream. End of input before the first byte is EOF; after it
// the number itself was cut.
base::Result<std::uint64_t> readUvarint(std::istream& in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    int c = in.get();
    if (c == std::char_traits<char>::eof()) return std::unexpected(i == 0 ? kEOF : kUnexpectedEOF);
    auto b = static_cast<std::uint64_t>(c);
    // Nine bytes carry 63 bits, so the tenth has room for bit 63 alone and may only be 0 or 1.
    if (i == 9 && b > 1) return std::unexpected(base::Error::New("binary: varint overflows a 64-bit integer"));
    v |= (b & 0x7F) << (7 * i);
    if (b < 0x80) return v;
  }
  return std::unexpected(base::Error::New("binary: varint overflows a 64-bit integer"));
}

// The buffer grows as bytes arrive, never by the announced length alone.
base::Result<std::string> readSnapshotChunk(std::istream& in) {
  VELMAR_ASSIGN_OR_RETURN(std::uint64_t n, readUvarint(in));
  // The limit is checked before anything is allocated for the chunk.
  if (n > kSnapshotChunkMax) {
    return std::unexpected(base::Errorf("db: snapshot chunk too large ({} bytes)", n));
  }
  std::string out;
  constexpr std::size_t kStep = 1 << 20;
  while (out.size() < n) {
    // At most 1 MiB is added per round: a chunk of 2.5 MiB is read as 1, 1 and 0.5 MiB, and a
    // stream that ends early costs no more than one step beyond what arrived.
    std::size_t take = std::min<std::uint64_t>(kStep, n - out.size());
    std::size_t at = out.size();
    out.resize(at + take);
    auto st = readSnapshotFull(in, out.data() + at, take);
    // The length has already promised these bytes, so even an end exactly on a step boundary,
    // which readSnapshotFull calls EOF, counts as a cut.
    if (!st) return std::unexpected(kUnexpectedEOF);
  }
  return out;
}

namespace {

// Walks length-prefixed chunks in memory, using the same varint rules as readUvarint. The views it
// returns point into b, so the underlying bytes must stay in place while they are used.
struct ChunkReader {
  std::string_view b;
  std::size_t pos = 0;
  std::optional<std::string_view> chunk() {
    std::uint64_t v = 0;
    // Works on a copy of the position: pos moves only when a whole chunk was found.
    std::size_t p = pos;
    for (int i = 0;; ++i) {
      if (p >= b.size() || i == 10) return std::nullopt;
      auto c = static_cast<unsigned char>(b[p++]);
      if (i == 9 && c > 1) return std::nullopt;
      v |= static_cast<std::uint64_t>(c & 0x7F) << (7 * i);
      if (c < 0x80) break;
    }
    // Compares with the bytes that remain, since p + v could wrap around for a v close to 2^64.
    if (v > b.size() - p) return std::nullopt;
    pos = p + v;
    return b.substr(p, v);
  }
};

// The compressed frame, in a buffer of the calling thread that the next call
// reuses.
base::Result<std::string_view> compressFrame(std::string_view in) {
  thread_local std::string out;
  // The bound is zstd's worst case for this input size, so the output cannot run out of room. The
  // buffer keeps its capacity for later frames on this thread.
  out.resize(ZSTD_compressBound(in.size()));
  std::size_t n = ZSTD_compress2(zstdContexts().c, out.data(), out.size(), in.data(), in.size());
  if (ZSTD_isError(n)) return std::unexpected(base::Errorf("db: compressing snapshot frame: {}", ZSTD_getErrorName(n)));
  return std::string_view(out.data(), n);
}

// Workers for frame encoding and decoding: the processors, at most 8.
int snapshotWorkers() {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, which the clamp turns into one
  // worker; 16 processors give 8.
  return static_cast<int>(std::clamp(n, 1u, 8u));
}

}  // namespace

// Streaming, so that the output grows with what the data really holds and
// stops at the limit whatever the frame header claims.
base::Result<std::string> decompressSnapshotFrame(std::string_view in, std::size_t limit) {
  ZSTD_DCtx* d = zstdContexts().d;
  // An earlier call on this thread may have failed in the middle of a frame; the reset drops that
  // state so it cannot leak into this one.
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  std::string out;
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  // Starting at a non-zero value makes the loop run for empty input as well, which then fails as
  // an unexpected end instead of passing as an empty frame.
  std::size_t ret = 1;
  // The first guess is four times the input, between 4096 bytes and the limit: 10000 bytes of
  // input start at 40000, then double to 80000 and so on.
  std::size_t cap = std::min<std::size_t>(std::max<std::size_t>(4096, in.size() * 4), limit);
  while (src.pos < src.size || ret != 0) {
    if (out.size() == cap) {
      // Reached only while input or output is still pending; a frame that finishes with ret 0
      // exactly at the limit has already left the loop.
      if (cap >= limit) return std::unexpected(base::Errorf("frame holds more than {} bytes", limit));
      cap = std::min<std::size_t>(cap * 2, limit);
    }
    std::size_t at = out.size();
    out.resize(cap);
    // Starting at position at makes zstd append behind the bytes already produced; the resize
    // after the call trims the unused tail.
    ZSTD_outBuffer dst{out.data(), out.size(), at};
    ret = ZSTD_decompressStream(d, &dst, &src);
    out.resize(dst.pos);
    if (ZSTD_isError(ret)) return std::unexpected(base::Error::New(ZSTD_getErrorName(ret)));
    // All input is used and the output still had room, yet the frame is not complete: no later
    // round could make progress, so without this test the loop would not end. A full output buffer
    // is different and goes round again to grow.
    if (src.pos == src.size && ret != 0 && dst.pos < dst.size) {
      return std::unexpected(base::Error::New("unexpected end of zstd data"));
    }
  }
  return out;
}

base::Status checkSnapshotWriteVersion(std::int64_t v) {
  // 0 means no explicit choice and is written as version 2, because the callers of
  // snapshotToVersion map everything but 1 to 2.
  if (v == 0 || v == 1 || v == 2) return {};
  return std::unexpected(
      base::Errorf("db: snapshot format {} is not one this build writes ({} or {})", v, 1, 2));
}

base::Status DB::SetSnapshotWriteVersion(std::int64_t version) {
  VELMAR_TRY(checkSnapshotWriteVersion(version));
  // A snapshot loads this value once at its start, so a change takes effect with the next one.
  snapVersion_->store(static_cast<std::int32_t>(version));
  return {};
}

// Pool keys alone are not enough: without master key rows there is no envelope to put in the
// header.
bool DB::snapshotEncrypted() const { return enc_.poolKeys != nullptr && !enc_.rows.empty(); }

// This key seals the per-snapshot key in the header, so it is enough by itself for
// RestoreWithBackupKey.
std::optional<std::string> DB::BackupKey() const {
  if (!snapshotEncrypted() || !enc_.backupKey || enc_.backupKey->empty()) return std::nullopt;
  return std::string(enc_.backupKey->view());
}

base::Status DB::Snapshot(std::ostream& out) {
  VELMAR_TRY(SnapshotWithKey(out));
  return {};
}

// Returns the random key that seals this snapshot's frames, or none for an unencrypted one. A
// caller can hand it back as SnapshotKeys::SnapshotKey to restore without any unwrapping.
base::Result<std::optional<std::string>> DB::SnapshotWithKey(std::ostream& out) {
  std::int32_t v = snapVersion_->load();
  VELMAR_ASSIGN_OR_RETURN(auto key, snapshotToVersion(out, v == 1 ? 1 : 2));
  // Buffered bytes may fail to reach their target only now, so the stream is checked once more
  // after the flush.
  out.flush();
  if (!out) return std::unexpected(base::Error::New("db: writing snapshot: stream write failed"));
  return key;
}

// For a caller that already holds the snapshot lock: passing false keeps snapshotToVersion from
// taking or releasing it.
base::Result<std::optional<std::string>> DB::snapshotHeldWithKey(std::ostream& out) {
  std::int32_t v = snapVersion_->load();
  VELMAR_ASSIGN_OR_RETURN(auto key, snapshotToVersion(out, v == 1 ? 1 : 2, false));
  out.flush();
  if (!out) return std::unexpected(base::Error::New("db: writing snapshot: stream write failed"));
  return key;
}

// Writes the magic, a flag byte, for encrypted tables three chunks (key rows, nonce, sealed key),
// then the frames and a zero byte. This thread walks the shards and is the one that writes to the
// stream; pool jobs only build frames.
base::Result<std::optional<std::string>> DB::snapshotToVersion(std::ostream& out, int version,
                                                               bool lock) {
  if (lock) lockSnapSharedPlain();
  // Releases the lock on every return path. It is declared before the pool, so it is destroyed
  // after it.
  struct Unlock {
    DB* db;
    bool held;
    ~Unlock() {
      if (held) db->unlockSnapShared();
    }
  } unlock{this, lock};

  const bool encrypted = snapshotEncrypted();
  std::string buf;
  buf.append(version == 1 ? kSnapshotMagicV1 : kSnapshotMagicV2);
  buf.push_back(encrypted ? 1 : 0);
  std::optional<std::string> snapKey;
  std::unique_ptr<crypt::AEAD> frameCipher;
  if (encrypted) {
    VELMAR_ASSIGN_OR_RETURN_CTX(std::string rows, crypt::MasterKeyRowsJSON(enc_.rows), "db: snapshot key envelope");
    writeSnapshotChunk(buf, rows);
    // Each snapshot gets a fresh key for its frames; the backup key seals only this key, never the
    // data.
    VELMAR_ASSIGN_OR_RETURN_CTX(std::string k, crypt::RandomBytes(32), "db: snapshot key");
    VELMAR_ASSIGN_OR_RETURN_CTX(frameCipher, crypt::NewAEAD(k), "db: snapshot key");
    VELMAR_ASSIGN_OR_RETURN_CTX(crypt::Sealed sealed, crypt::Seal(enc_.backupKey->view(), k),
                                "db: sealing snapshot key");
    writeSnapshotChunk(buf, sealed.nonce());
    writeSnapshotChunk(buf, sealed.ciphertext());
    snapKey = std::move(k);
  }
  VELMAR_TRY(writeOut(out, buf));

  // Frames are encoded, compressed and sealed on workers while the walk goes
  // on; they reach the stream in walk order.
  using Batch = std::vector<std::pair<std::string, ast::RovelPtr>>;
  const crypt::AEAD* cipher = frameCipher.get();
  // Runs on several workers at once, which is why it captures just two values and keeps its
  // buffers per thread. The result is one complete frame: record count, payload length, payload.
  auto encodeFrame = [version, cipher](const Batch& batch) -> base::Result<std::string> {
    // Reused on each worker: freeing buffers this large costs the allocator
    // far more than the encoding around them.
    thread_local std::string frame, body;
    frame.clear();
    for (const auto& [key, ad] : batch) {
      body.clear();
      ast::RovelPtr tree = Rovel::FromAST(ad)->canonical();
      // A record without a canonical tree is written as an empty one, so the number of entries
      // still equals the count in front of the frame.
      if (!tree) tree = std::make_shared<const ast::Rovel>();
      if (version == 1) {
        auto text = MarshalOldWithPrivate(*Rovel::FromAST(tree));
        if (!text)
          return std::unexpected(base::Error::Wrap(
              fmt::format("db: writing version-1 snapshot ad {}", base::Quote(key)), std::move(text).error()));
        body = std::move(*text);
      } else if (auto st = wire::EncodeInline(body, tree.get()); !st) {
        return std::unexpected(
            base::Error::Wrap(fmt::format("db: encoding snapshot ad {}", base::Quote(key)), std::move(st).error()));
      }
      writeSnapshotChunk(frame, key);
      writeSnapshotChunk(frame, body);
    }
    VELMAR_ASSIGN_OR_RETURN(std::string_view z, compressFrame(frame));
    std::string chunk;
    chunk.reserve(z.size() + 24);
    // The count stays outside the compressed and sealed part; loadFrame checks it against the
    // entries it finds.
    writeUvarint(chunk, batch.size());
    if (cipher) {
      VELMAR_ASSIGN_OR_RETURN_CTX(crypt::Sealed sealed, cipher->Seal(z), "db: sealing snapshot frame");
      // The extra 1 is the nonce-length byte that goes first. openFrame uses that byte to split
      // the sealed bytes into nonce and ciphertext.
      writeUvarint(chunk, 1 + sealed.bytes.size());
      chunk.push_back(static_cast<char>(crypt::kNonceSize));
      chunk.append(sealed.bytes);
    } else {
      writeSnapshotChunk(chunk, z);
    }
    return chunk;
  };
  const int workers = snapshotWorkers();
  std::optional<base::Error> failed;
  auto consume = [&](base::Result<std::string>& r) {
    // Only the first failure is kept; later frames are still taken from the pool but dropped. No
    // pool job calls this.
    if (failed) return;
    if (!r) {
      failed = std::move(r).error();
    } else if (auto st = writeOut(out, *r); !st) {
      failed = std::move(st).error();
    }
  };

  // The capacity bounds how many frames wait in memory: 8 workers allow 18.
  OrderedPool<base::Result<std::string>> pool(workers, static_cast<std::size_t>(2 * workers + 2));
  // Writes the finished frames at the head (all of them when wait is set).
  auto drain = [&](bool wait) {
    while (auto r = pool.take(wait)) consume(*r);
  };
  // The walk only copies the stored bytes of the user records: decoding them
  // is most of the work, so it happens on the workers with the rest of the
  // frame. The system records, few, come decoded after them.
  struct Pending {
    std::vector<collections::StoredRecord> stored;
    Batch decoded;
    std::vector<collections::ShardPin> pins;  // keep the stored records decodable
    std::size_t size() const { return stored.size() + decoded.size(); }
  };
  auto batch = std::make_shared<Pending>();
  auto submit = [&] {
    // Waits for the oldest frame when the pool is full, which slows the walk down to the pace of
    // the workers and the stream.
    if (pool.full()) {
      if (auto r = pool.take(true)) consume(*r);
    }
    // The job holds its own reference to the batch, since batch is pointed at a new one right
    // after.
    pool.submit([batch, &encodeFrame, this] {
      if (batch->stored.empty()) return encodeFrame(batch->decoded);
      Batch b;
      b.reserve(batch->size());
      for (const auto& r : batch->stored) {
        if (auto ad = collections::decodeStored(*c_, r)) b.emplace_back(r.key, std::move(*ad));
      }
      for (const auto& d : batch->decoded) b.push_back(d);
      return encodeFrame(b);
    });
    auto next = std::make_shared<Pending>();
    // The shard being walked may have more records to come, and they land in the next batch. That
    // batch needs the current pin too, or its stored bytes might no longer be decodable.
    if (!batch->pins.empty()) next->pins.push_back(batch->pins.back());
    batch = std::move(next);
    drain(false);
  };
  for (std::size_t sh = 0; sh < c_->shardCount() && !failed; sh++) {
    collections::ShardPin pin = collections::pinShard(*c_, sh);
    batch->pins.push_back(pin);
    (void)collections::forEachStored(*c_, pin, [&](collections::StoredRecord r) {
      if (failed) return false;
      batch->stored.push_back(std::move(r));
      // Records arrive one at a time and a full batch is replaced at once, so testing for equality
      // cannot step over the limit.
      if (batch->size() == kSnapshotFrameRecords) submit();
      return !failed;
    });
  }
  if (!failed) {
    c_->ForEachSystemAd([&](std::string key, ast::RovelPtr ad) -> bool {
      if (failed) return false;
      // System records join the batch left over from the walk, so one frame may hold both kinds,
      // the user records first.
      batch->decoded.emplace_back(std::move(key), std::move(ad));
      if (batch->size() == kSnapshotFrameRecords) submit();
      return !failed;
    });
  }
  if (!failed && batch->size() > 0) submit();
  // All frames must be on the stream before the end mark is written.
  drain(true);
  if (failed) return std::unexpected(std::move(*failed));
  // A frame count of 0 marks the end; readSnapshot reports a stream without it as cut.
  VELMAR_TRY(writeOut(out, std::string_view("\0", 1)));
  return snapKey;
}

base::Status DB::Restore(std::istream& in) { return RestoreWith(in, SnapshotKeys{}); }

base::Status DB::RestoreWithBackupKey(std::istream& in, std::string_view backupKey) {
  SnapshotKeys keys;
  keys.BackupKey = std::string(backupKey);
  return RestoreWith(in, keys);
}

// The most direct key wins: snapshot key, backup key, master key, given pool keys, then the
// table's own. The first is returned as it is, so a wrong one shows only when a frame is opened.
base::Result<std::string> DB::deriveSnapKey(std::string_view envelope, std::string_view nonce,
                                            const SnapshotKeys& keys, std::string_view sealedKey) {
  if (keys.SnapshotKey) return *keys.SnapshotKey;
  crypt::Secret wrap;
  if (keys.BackupKey) {
    wrap = crypt::Secret(*keys.BackupKey);
  } else {
    crypt::Secret master;
    if (keys.MasterKey) {
      master = crypt::Secret(*keys.MasterKey);
    } else {
      std::span<const crypt::KEK> pool;
      if (keys.PoolKeys) {
        // A given pool replaces the table's own even when it is empty, and an empty one ends in
        // the error below.
        pool = *keys.PoolKeys;
      } else if (enc_.poolKeys) {
        pool = *enc_.poolKeys;
      }
      if (pool.empty()) {
        return std::unexpected(
            base::Error::New("db: snapshot is encrypted but no key was provided and this database has none"));
      }
      VELMAR_ASSIGN_OR_RETURN_CTX(auto rows, crypt::ParseMasterKeyRowsJSON(envelope),
                                  "db: parsing snapshot key envelope");
      // The envelope from the header is needed on this path only, where a pool key has to open the
      // master key.
      VELMAR_ASSIGN_OR_RETURN_CTX(master, crypt::OpenMaster(rows, pool), "db: cannot open snapshot");
    }
    // Turns the master key into the wrapping key, so from here on both routes unwrap the snapshot
    // key in the same way.
    VELMAR_ASSIGN_OR_RETURN(wrap, crypt::DeriveKey(master.view(), {}, kBackupKeyLabel));
  }
  VELMAR_ASSIGN_OR_RETURN_CTX(std::string k, crypt::Open(wrap.view(), nonce, sealedKey),
                              "db: unwrapping snapshot key");
  return k;
}

std::uint64_t StagedRecords::records() const {
  std::uint64_t n = 0;
  for (const auto& f : frames) n += f.count;
  return n;
}

std::size_t StagedRecords::bytes() const {
  // Capacities are summed, not sizes: the result is the memory held, including slack.
  std::size_t n = frames.capacity() * sizeof(Frame);
  for (const auto& f : frames) n += f.entries.capacity();
  return n;
}

namespace {

// Checks that each of the frame's count entries decodes, and gives the
// entries in the binary form: a version-2 frame as it is, a version-1 frame
// with every body encoded from its parsed text.
base::Result<StagedRecords::Frame> loadFrame(std::string plain, std::uint64_t count, int version) {
  // The reader's views point into plain, so plain may only be moved away after the last of them
  // has been used.
  ChunkReader r{plain};
  std::string encoded;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto key = r.chunk();
    if (!key) return std::unexpected(base::Errorf("db: truncated snapshot frame (key {}/{})", i, count));
    auto body = r.chunk();
    if (!body) return std::unexpected(base::Errorf("db: truncated snapshot frame (ad {}/{})", i, count));
    base::Result<ast::RovelPtr> ad = version == 1 ? parseSnapshotV1Ad(*body) : wire::DecodeInline(*body);
    if (ad && version == 1) {
      thread_local std::string bin;
      bin.clear();
      if (auto st = wire::EncodeInline(bin, ad->get()); !st) {
        ad = std::unexpected(std::move(st).error());
      } else {
        writeSnapshotChunk(encoded, *key);
        writeSnapshotChunk(encoded, bin);
      }
    }
    if (!ad) {
      std::string what = version == 1 ? "db: parsing version-1 snapshot ad " : "db: decoding snapshot ad ";
      return std::unexpected(base::Error::Wrap(what + base::Quote(*key), std::move(ad).error()));
    }
  }
  // Leftover bytes mean that the count and the data disagree; the frame is refused instead of
  // losing records silently.
  if (r.pos != plain.size()) {
    return std::unexpected(base::Errorf("db: snapshot frame holds {} bytes after its {} records",
                                        plain.size() - r.pos, count));
  }
  StagedRecords::Frame f;
  f.count = count;
  f.entries = version == 1 ? std::move(encoded) : std::move(plain);
  // The decompression buffer grows by doubling: give back the slack.
  if (f.entries.capacity() > f.entries.size() + f.entries.size() / 8) f.entries.shrink_to_fit();
  return f;
}

}  // namespace

base::Status DB::RestoreWith(std::istream& in, const SnapshotKeys& keys) {
  auto unlock = lockSnapExclusive();
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() { f(); }
  } unlocker{unlock};
  // True when the caller named no key at all, so the table's own keys apply.
  const bool ownKeys = !keys.SnapshotKey && !keys.BackupKey && !keys.MasterKey && !keys.PoolKeys;
  // A table with a directory takes this route when its own keys serve; restoreLogged is entered
  // with the exclusive lock held. Otherwise the stream is staged and then swapped in here.
  if (!dir_.empty() && ownKeys) return restoreLogged(in);
  VELMAR_ASSIGN_OR_RETURN(auto staged, readSnapshot(in, keys));
  return replaceContent(staged);
}

base::Status DB::restoreStaged(const StagedRecords& staged) {
  auto unlock = lockSnapExclusive();
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() { f(); }
  } unlocker{unlock};
  return replaceContent(staged);
}

// Reads the stream in order on this thread while workers open and check frames. It does not change
// the table, so an error from here needs no undoing.
base::Result<StagedRecords> DB::readSnapshot(std::istream& in, const SnapshotKeys& keys) {
  char magic[8];
  VELMAR_TRY_CTX(readSnapshotFull(in, magic, 8), "db: reading snapshot header");
  std::string_view m(magic, 8);
  int version;
  if (m == kSnapshotMagicV2) {
    version = 2;
  } else if (m == kSnapshotMagicV1) {
    version = 1;
  } else if (m.substr(0, 7) == kSnapshotMagicV2.substr(0, 7)) {
    // The first seven bytes match and the eighth, the format byte, is one that neither branch
    // above knows.
    return std::unexpected(
        base::Errorf("db: snapshot format {} is newer than this build supports (it reads formats {} to {})",
                     base::Quote(m.substr(7, 1)), 1, 2));
  } else {
    return std::unexpected(base::Error::New("db: not a snapshot (bad magic)"));
  }
  char flag;
  VELMAR_TRY(readSnapshotFull(in, &flag, 1));
  // Only the lowest bit of the flag byte is looked at.
  const bool encrypted = (flag & 1) != 0;
  std::unique_ptr<crypt::AEAD> frameCipher;
  if (encrypted) {
    // The three chunks come in the order snapshotToVersion wrote them, and all are read even when
    // a given snapshot key makes them unnecessary, because the frames follow them.
    VELMAR_ASSIGN_OR_RETURN(std::string envelope, readSnapshotChunk(in));
    VELMAR_ASSIGN_OR_RETURN(std::string nonce, readSnapshotChunk(in));
    VELMAR_ASSIGN_OR_RETURN(std::string sealedKey, readSnapshotChunk(in));
    VELMAR_ASSIGN_OR_RETURN(std::string key, deriveSnapKey(envelope, nonce, keys, sealedKey));
    auto cipher = crypt::NewAEAD(key);
    // Wiped before the result is checked, so the failure path does not keep the key either.
    crypt::Wipe(key);
    if (!cipher) return std::unexpected(base::Error::Wrap("db: snapshot key", std::move(cipher).error()));
    frameCipher = std::move(*cipher);
  }

  // Staged whole before the table is touched. Frames are opened and their
  // records checked on workers while the stream is read; they are staged,
  // encoded, in stream order, and the first failure in stream order is the
  // one reported.
  using Loaded = base::Result<StagedRecords::Frame>;
  const crypt::AEAD* cipher = frameCipher.get();
  auto openFrame = [cipher, version](const std::string& chunk, std::uint64_t count) -> Loaded {
    std::string payload;
    std::string_view z = chunk;
    if (cipher) {
      // The first byte gives the nonce length n, and the chunk must hold at least 1 + n bytes: a
      // first byte of 12 needs 13. The test keeps both substr calls within the chunk.
      if (chunk.empty() || chunk.size() < 1u + static_cast<unsigned char>(chunk[0]))
        return std::unexpected(base::Error::New("db: malformed encrypted frame"));
      std::size_t n = static_cast<unsigned char>(chunk[0]);
      VELMAR_ASSIGN_OR_RETURN_CTX(payload, cipher->Open(z.substr(1, n), z.substr(1 + n)),
                                  "db: decrypting snapshot frame");
      // z now views payload, which is declared outside this block so that it lives until
      // decompression is done.
      z = payload;
    }
    VELMAR_ASSIGN_OR_RETURN_CTX(std::string plain, decompressSnapshotFrame(z, kSnapshotChunkMax),
                                "db: decompressing snapshot frame");
    return loadFrame(std::move(plain), count, version);
  };
  const int workers = snapshotWorkers();
  OrderedPool<Loaded> pool(workers, static_cast<std::size_t>(2 * workers + 2));
  StagedRecords staged;
  std::optional<base::Error> failed;
  auto consume = [&](Loaded& r) {
    if (failed) return;
    if (!r) {
      failed = std::move(r).error();
      return;
    }
    staged.frames.push_back(std::move(*r));
  };
  // A failure of the stream itself comes after those of the frames read
  // before it.
  auto finish = [&](std::optional<base::Error> streamErr) -> base::Status {
    while (auto r = pool.take(true)) consume(*r);
    // A bad frame was earlier in the stream than the point where reading stopped, so its error
    // goes first.
    if (failed) return std::unexpected(std::move(*failed));
    if (streamErr) return std::unexpected(std::move(*streamErr));
    return {};
  };
  for (;;) {
    auto count = readUvarint(in);
    if (!count)
      return std::unexpected(
          finish(base::Error::Wrap("db: reading snapshot frame", std::move(count).error())).error());
    // The regular end. Running out of bytes where a count should stand is an error, reported by
    // the branch above.
    if (*count == 0) break;
    auto chunk = readSnapshotChunk(in);
    if (!chunk) return std::unexpected(finish(std::move(chunk).error()).error());
    if (pool.full()) {
      if (auto r = pool.take(true)) consume(*r);
    }
    // Stops reading once a frame is known to be bad, instead of going through the rest of a long
    // stream.
    if (failed) return std::unexpected(finish(std::nullopt).error());
    // The chunk belongs to this round of the loop, so its bytes move into the job. openFrame is
    // taken by reference and is declared before the pool, so it outlives it.
    pool.submit([&openFrame, bytes = std::move(*chunk), n = *count] { return openFrame(bytes, n); });
    while (auto r = pool.take(false)) consume(*r);
  }
  VELMAR_TRY(finish(std::nullopt));
  return staged;
}

namespace {

// Records are decoded for storing a batch at a time: a decoded record takes
// several times its encoded size.
constexpr std::size_t kStoreBatchBytes = 1 << 20;
// Small records reach this limit first: 4096 bodies of 100 bytes are only about 400 KB encoded.
constexpr std::size_t kStoreBatchRecords = 4096;

// Writes the staged records with several writers side by side, each over
// shards of its own, so that the writes of one key keep their order.
base::Status storeAll(collections::Collection& c, const StagedRecords& staged) {
  const std::uint64_t total = staged.records();
  if (total == 0) return {};
  // Never more writers than shards, so each group has at least one.
  std::size_t groups = std::min<std::size_t>(static_cast<std::size_t>(snapshotWorkers()), c.shardCount());
  if (total < 2 * kSnapshotFrameRecords) groups = 1;
  // Every writer walks all the entries and decodes only those of its shards.
  auto store = [&](std::size_t g) -> base::Status {
    std::vector<collections::AdUpdate> batch;
    std::size_t batchBytes = 0;
    for (const auto& f : staged.frames) {
      ChunkReader r{f.entries};
      for (std::uint64_t i = 0; i < f.count; ++i) {
        auto key = r.chunk();
        auto body = key ? r.chunk() : std::nullopt;
        if (!body) return std::unexpected(base::Error::New("db: staged snapshot frame is damaged"));
        // A shard belongs to the group of its number modulo groups: with 16 shards and 8 groups,
        // group 3 stores shards 3 and 11. A key hashes to one shard, so two writers never compete
        // for it.
        if (groups > 1 && c.shardOf(*key, c.hash(*key)) % groups != g) continue;
        auto ad = wire::DecodeInline(*body);
        if (!ad)
          return std::unexpected(
              base::Error::Wrap("db: decoding snapshot ad " + base::Quote(*key), std::move(ad).error()));
        batch.push_back({std::string(*key), std::move(*ad)});
        batchBytes += body->size();
        if (batchBytes >= kStoreBatchBytes || batch.size() >= kStoreBatchRecords) {
          VELMAR_TRY(c.Update(batch));
          batch.clear();
          batchBytes = 0;
        }
      }
    }
    // Stores what is left below the batch limits.
    return c.Update(batch);
  };
  if (groups == 1) return store(0);
  std::vector<base::Status> sts(groups);
  {
    std::vector<std::jthread> writers;
    // Group 0 runs on the calling thread. Each writer sets only its own slot, and the jthreads
    // join at the end of the block, so the results are complete when they are read.
    for (std::size_t g = 1; g < groups; g++) writers.emplace_back([&sts, &store, g] { sts[g] = store(g); });
    sts[0] = store(0);
  }
  // Other groups may have stored records by now; replaceContent clears them.
  for (auto& st : sts)
    if (!st) return st;
  return {};
}

// Puts back the records a restore replaced, a batch at a time; records that
// cannot be decoded are skipped, as walks skip them.
void putBack(collections::Collection& c, std::vector<collections::StoredRecord>& stored,
             const std::vector<collections::AdUpdate>& system) {
  std::vector<collections::AdUpdate> batch;
  std::size_t batchBytes = 0;
  for (auto& r : stored) {
    auto ad = collections::decodeStored(c, r);
    if (!ad) continue;
    batchBytes += r.bytes.size();
    batch.push_back({std::move(r.key), std::move(*ad)});
    // Swapping with an empty string frees the buffer at once, where clear would keep its capacity.
    // Memory thus falls as the decoded copies are stored.
    std::string().swap(r.bytes);
    if (batchBytes >= kStoreBatchBytes || batch.size() >= kStoreBatchRecords) {
      (void)c.Update(batch);
      batch.clear();
      batchBytes = 0;
    }
  }
  (void)c.Update(batch);
  (void)c.Update(system);
}

}  // namespace

// Both callers hold the exclusive snapshot lock, so no snapshot under the shared lock sees the
// half-replaced table.
base::Status DB::replaceContent(const StagedRecords& staged) {
  // The previous content comes back when storing the new one fails part-way:
  // the user records as stored (the pins keep what decodes them), the few
  // system records decoded.
  std::vector<collections::ShardPin> pins;
  std::vector<collections::StoredRecord> stored;
  for (std::size_t sh = 0; sh < c_->shardCount(); sh++) {
    pins.push_back(collections::pinShard(*c_, sh));
    (void)collections::forEachStored(*c_, pins.back(), [&](collections::StoredRecord r) {
      stored.push_back(std::move(r));
      return true;
    });
  }
  std::vector<collections::AdUpdate> system;
  c_->ForEachSystemAd([&](std::string key, ast::RovelPtr ad) {
    system.push_back({std::move(key), std::move(ad)});
    return true;
  });
  // Comes only after the old records have been gathered, since they are the sole way back.
  c_->Truncate();
  auto st = storeAll(*c_, staged);
  if (!st) {
    // Some batches may already be stored; without this second truncation, new records would remain
    // among the old ones.
    c_->Truncate();
    putBack(*c_, stored, system);
    // The content has changed on this path as well, so the features are rebuilt from the restored
    // records before the error is returned.
    features_->Reindex();
    return std::unexpected(base::Error::Wrap("db: loading snapshot", std::move(st).error()));
  }
  features_->Reindex();
  return {};
}

void DB::Truncate() {
  auto unlock = lockSnapExclusive();
  c_->Truncate();
  features_->Reindex();
  unlock();
}

}  // namespace rovel::db
