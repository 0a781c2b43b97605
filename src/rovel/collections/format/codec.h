// Record-body codecs. A segment compresses the bodies of its data records with
// one Codec; a frame flagged raw is read back with the raw codec whatever the
// segment's codec is. The identity codec stores bodies whole, the raw codec
// passes bytes through the same way, and the zstd codecs (zstd_codec.h)
// compress. Codecs are immutable and shared by every thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rovel::collections {

class Codec {
 public:
  virtual ~Codec() = default;
  // Appends the stored form of body to dst.
  virtual void Compress(std::string& dst, std::string_view body) const = 0;
  // The whole body of stored bytes: either a view of bytes itself (a codec that
  // stores bodies whole) or of dst, which it fills. Valid while both live.
  [[nodiscard]] virtual base::Result<std::string_view> Decompress(std::string& dst,
                                                                  std::string_view bytes) const = 0;
  [[nodiscard]] virtual std::string_view Name() const = 0;
  // Whether stored bytes are the body itself, so readers can skip Decompress.
  [[nodiscard]] virtual bool Whole() const { return false; }
};

// The process-wide identity and raw codecs.
const Codec* IdentityCodec();
const Codec* RawCodec();

}  // namespace rovel::collections
