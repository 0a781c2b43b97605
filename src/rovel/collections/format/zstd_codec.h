// The zstd record-body codec, plain ("zstd") or with a trained dictionary
// ("zstd+dict"), the rule that stores a body compressed or raw, and the
// dictionary trainer.
//
// A codec compresses each body as one standard zstd frame at the library's
// default level, so any zstd decoder holding the same dictionary reads it. The
// compression state (prepared dictionary and contexts) is built on first use
// and can be released again (ReleaseEncoder) when the store stops writing with
// the codec; decoding contexts are pooled, so a read never builds one while a
// pooled one is free. Every call is safe from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/collections/format/codec.h"

namespace rovel::collections {

// The largest body a reader decodes: the largest record a frame holds. A
// hostile frame cannot make a read allocate more.
inline constexpr std::uint64_t kMaxDecodedBody = 0xFFFFFFF8u;

// The level of CompressBulk: the first of the fast levels, whose frames keep
// their literals as they are. A small record spends most of the default
// level's time building the literals' entropy tables, for a few per cent.
inline constexpr int kBulkLevel = -1;

// A zstd codec. Two codecs are the same codec only when they are the same object.
class ZstdCodec : public Codec {
 public:
  ~ZstdCodec() override;
  // Appends one complete zstd frame holding body to dst.
  void Compress(std::string& dst, std::string_view body) const override;
  // The same at a faster level for records written in bulk: a standard frame
  // that any zstd decoder reads as it reads Compress's, a little larger. With
  // a dictionary it is Compress (the dictionary was prepared at its level).
  void CompressBulk(std::string& dst, std::string_view body) const;
  // Replaces dst's contents with the decoded frames of bytes and returns a view
  // of dst. Fails on a corrupt frame or one needing another dictionary, and on
  // one that decodes to more than kMaxDecodedBody bytes.
  [[nodiscard]] base::Result<std::string_view> Decompress(std::string& dst,
                                                          std::string_view bytes) const override;
  // The same with the decoded size capped at limit bytes: a frame stating or
  // producing more fails with "zstd: decoded body exceeds <limit> bytes",
  // having allocated no more than about limit bytes.
  [[nodiscard]] base::Result<std::string_view> DecompressLimit(std::string& dst,
                                                               std::string_view bytes,
                                                               std::uint64_t limit) const;
  [[nodiscard]] std::string_view Name() const override;
  // Appends at most the first n decoded bytes of bytes to dst without decoding
  // the rest. A stream that ends before n bytes is no error.
  [[nodiscard]] base::Status DecompressPrefix(std::string& dst, std::string_view bytes,
                                              std::size_t n) const;
  // Drops the compression state; the next Compress builds it again. A
  // compression already running keeps the state it took.
  void ReleaseEncoder() const;
  bool hasDict() const { return !dict_.empty(); }

  struct Impl;

 private:
  friend base::Result<std::shared_ptr<const ZstdCodec>> NewZSTDCodec(std::string_view dict);
  explicit ZstdCodec(std::string dict);
  void compressAt(std::string& dst, std::string_view body, int level) const;
  std::string dict_;
  std::unique_ptr<Impl> impl_;
};

// A plain codec for an empty dict, else one with dict as its dictionary; fails
// with the library's error when dict is not a usable zstd dictionary.
[[nodiscard]] base::Result<std::shared_ptr<const ZstdCodec>> NewZSTDCodec(std::string_view dict);

// Whether c is a zstd codec (with or without dictionary).
[[nodiscard]] const ZstdCodec* AsZstd(const Codec* c);

// Appends the stored form of the encoded record src to dst and returns the
// frame flag bits: 0, or kFlagRaw when src is kept uncompressed (bodies under 16
// bytes and bodies compression does not shrink, with a zstd codec and allowRaw).
[[nodiscard]] std::uint32_t storeBody(const Codec* codec, std::string& dst, std::string_view src,
                                      bool allowRaw);

// Trains a zstd dictionary (id 1) whose content part is at most size bytes of
// the distinct samples, with entropy statistics from all of them.
[[nodiscard]] base::Result<std::string> TrainDictSize(const std::vector<std::string>& samples,
                                                      std::size_t size);

}  // namespace rovel::collections
