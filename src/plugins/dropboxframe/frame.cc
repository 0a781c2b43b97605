#include "plugins/dropboxframe/frame.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "base/crc.h"

namespace dropboxframe {
namespace {

void putU32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t getU32(std::string_view data, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(data[at + i])} << (8 * i);
  return v;
}

struct header {
  std::uint32_t records = 0;
  std::uint32_t raw = 0;
  std::uint32_t compressed = 0;
  std::uint32_t crc = 0;
};

bool headerAt(std::string_view data, std::size_t p, header& h) {
  if (data.size() - p < kHeaderSize || data.substr(p, 4) != kFrameMagic) return false;
  h.records = getU32(data, p + 4);
  h.raw = getU32(data, p + 8);
  h.compressed = getU32(data, p + 12);
  h.crc = getU32(data, p + 16);
  return true;
}

// The next offset at or after from where a frame with a good checksum starts.
std::optional<std::size_t> resync(std::string_view data, std::size_t from) {
  while (from < data.size()) {
    std::size_t q = data.find(kFrameMagic, from);
    if (q == std::string_view::npos) return std::nullopt;
    header h;
    if (headerAt(data, q, h)) {
      std::uint64_t end = std::uint64_t{q} + kHeaderSize + h.compressed;
      if (end <= data.size() && base::Crc32c(data.substr(q + kHeaderSize, h.compressed)) == h.crc) return q;
    }
    from = q + 1;
  }
  return std::nullopt;
}

std::string zstdError(std::size_t code) { return ZSTD_getErrorName(code); }

}  // namespace

base::Result<std::int64_t> effectiveMinFrameBytes(std::int64_t minFrameBytes) {
  if (minFrameBytes <= 0) return kDefaultMinFrameBytes;
  if (minFrameBytes < kMinFrameFloor) return kMinFrameFloor;
  if (minFrameBytes > kMaxFramePayload) {
    return std::unexpected(base::Errorf(
        "dropboxframe: minFrameBytes {} is over the {} a frame can hold (its lengths are 32-bit)", minFrameBytes,
        kMaxFramePayload));
  }
  return minFrameBytes;
}

base::Result<Writer> Writer::New(Sink sink, std::int64_t minFrameBytes) {
  VELMAR_ASSIGN_OR_RETURN(std::int64_t min, effectiveMinFrameBytes(minFrameBytes));
  VELMAR_TRY(sink(kStreamMagic));
  Writer w(std::move(sink), min);
  w.written_ = static_cast<std::int64_t>(kStreamMagic.size());
  return w;
}

base::Status Writer::Write(std::string_view record) {
  const auto need = static_cast<std::int64_t>(record.size()) + 4;
  if (need > kMaxFramePayload) {
    return std::unexpected(base::Errorf("dropboxframe: a record of {} bytes fits no frame (at most {})",
                                        record.size(), kMaxFramePayload - 4));
  }
  const auto pendingRaw = pendingLen_ + 4 * static_cast<std::int64_t>(pending_.size());
  if (!pending_.empty() && pendingRaw + need > kMaxFramePayload) VELMAR_TRY(Flush());
  pending_.emplace_back(record);
  pendingLen_ += static_cast<std::int64_t>(record.size());
  ++records_;
  if (pendingLen_ >= minFrameBytes_) return Flush();
  return {};
}

base::Status Writer::Flush() {
  if (pending_.empty()) return {};
  std::string payload;
  payload.resize(static_cast<std::size_t>(pendingLen_) + 4 * pending_.size());
  char* at = payload.data();
  for (const auto& r : pending_) {
    putU32(at, static_cast<std::uint32_t>(r.size()));
    std::memcpy(at + 4, r.data(), r.size());
    at += 4 + r.size();
  }
  std::string compressed(ZSTD_compressBound(payload.size()), '\0');
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return std::unexpected(base::Error::New("dropboxframe: zstd encoder: out of memory"));
  std::size_t n = ZSTD_compressCCtx(cctx, compressed.data(), compressed.size(), payload.data(), payload.size(),
                                    ZSTD_CLEVEL_DEFAULT);
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) return std::unexpected(base::Errorf("dropboxframe: zstd encoder: {}", zstdError(n)));
  compressed.resize(n);
  char head[kHeaderSize];
  std::memcpy(head, kFrameMagic.data(), 4);
  putU32(head + 4, static_cast<std::uint32_t>(pending_.size()));
  putU32(head + 8, static_cast<std::uint32_t>(payload.size()));
  putU32(head + 12, static_cast<std::uint32_t>(compressed.size()));
  putU32(head + 16, base::Crc32c(compressed));
  VELMAR_TRY(sink_(std::string_view(head, kHeaderSize)));
  VELMAR_TRY(sink_(compressed));
  written_ += static_cast<std::int64_t>(kHeaderSize + compressed.size());
  ++frames_;
  pending_.clear();
  pendingLen_ = 0;
  return {};
}

base::Result<std::string> decompress(std::string_view payload, std::uint32_t rawLength) {
  if (rawLength > static_cast<std::uint64_t>(kMaxFramePayload)) {
    return std::unexpected(
        base::Errorf("dropboxframe: raw length {} is over the {} a frame can hold", rawLength, kMaxFramePayload));
  }
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) return std::unexpected(base::Error::New("dropboxframe: zstd decoder: out of memory"));
  struct freeCtx {
    ZSTD_DCtx* d;
    ~freeCtx() { ZSTD_freeDCtx(d); }
  } guard{dctx};
  // The output grows with what the decoder really produces, never past the
  // raw length plus one byte (which tells an overlong payload).
  const std::size_t limit = std::size_t{rawLength} + 1;
  std::string out;
  out.resize(std::min<std::size_t>(limit, 64 * 1024));
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  std::size_t produced = 0;
  std::size_t last = 1;
  while (true) {
    if (produced == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(limit, out.size() * 2));
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    last = ZSTD_decompressStream(dctx, &ob, &in);
    produced = ob.pos;
    if (ZSTD_isError(last)) return std::unexpected(base::Errorf("dropboxframe: zstd: {}", zstdError(last)));
    if (in.pos == in.size && produced < out.size()) break;  // all input taken, nothing held back
  }
  if (produced > rawLength) {
    return std::unexpected(base::Errorf("dropboxframe: payload is longer than its raw length {}", rawLength));
  }
  if (last != 0) return std::unexpected(base::Error::New("dropboxframe: zstd: the frame ends early"));
  out.resize(produced);
  return out;
}

std::pair<std::vector<std::string>, std::optional<base::Error>> decodePayload(std::string_view payload) {
  std::vector<std::string> records;
  std::size_t off = 0;
  while (off < payload.size()) {
    if (payload.size() - off < 4) {
      return {std::move(records),
              base::Errorf("dropboxframe: payload ends mid-length after {} records", records.size())};
    }
    std::uint32_t len = getU32(payload, off);
    std::size_t remain = payload.size() - off - 4;
    if (len > remain) {
      return {std::move(records),
              base::Errorf("dropboxframe: record {} claims {} bytes, {} remain", records.size(), len, remain)};
    }
    records.emplace_back(payload.substr(off + 4, len));
    off += 4 + std::size_t{len};
  }
  return {std::move(records), std::nullopt};
}

base::Status Read(std::string_view data, const std::function<base::Status(std::string)>& handle, ReadStats& stats) {
  stats = ReadStats{};
  if (data.size() < kStreamMagic.size() || data.substr(0, kStreamMagic.size()) != kStreamMagic) {
    return std::unexpected(base::Error::New("dropboxframe: not a framed stream (bad stream magic)"));
  }
  const std::size_t size = data.size();
  std::size_t p = kStreamMagic.size();
  while (p < size) {
    header h;
    if (!headerAt(data, p, h)) {
      auto q = resync(data, p + 1);
      if (!q) {
        stats.SkippedBytes += static_cast<std::int64_t>(size - p);
        stats.Notes.push_back(fmt::format("trailing {} bytes at offset {} are not a frame", size - p, p));
        break;
      }
      stats.SkippedBytes += static_cast<std::int64_t>(*q - p);
      stats.Notes.push_back(fmt::format("skipped {} bytes of damage at offset {}", *q - p, p));
      p = *q;
      continue;
    }
    const std::uint64_t end = std::uint64_t{p} + kHeaderSize + h.compressed;
    if (end > size) {
      ++stats.Damaged;
      stats.Notes.push_back(fmt::format("frame at offset {} is truncated (wants {} bytes, {} remain)", p,
                                        h.compressed, size - p - kHeaderSize));
      break;
    }
    std::string_view body = data.substr(p + kHeaderSize, h.compressed);
    if (base::Crc32c(body) != h.crc) {
      ++stats.Damaged;
      stats.Notes.push_back(
          fmt::format("frame at offset {} failed its checksum; {} records in it are lost", p, h.records));
      header next;
      if (end == size || headerAt(data, end, next)) {
        p = end;
        continue;
      }
      std::size_t r = resync(data, p + 1).value_or(size);
      stats.SkippedBytes += static_cast<std::int64_t>(r - p);
      p = r;
      continue;
    }
    auto raw = decompress(body, h.raw);
    if (!raw) {
      ++stats.Damaged;
      stats.Notes.push_back(fmt::format("frame at offset {} did not decompress: {}", p, raw.error().message()));
      p = end;
      continue;
    }
    auto [records, fault] = decodePayload(*raw);
    if (fault) stats.Notes.push_back(fmt::format("frame at offset {}: {}", p, fault->message()));
    for (auto& r : records) {
      VELMAR_TRY(handle(std::move(r)));
      ++stats.Records;
    }
    ++stats.Frames;
    p = end;
  }
  return {};
}

}  // namespace dropboxframe
