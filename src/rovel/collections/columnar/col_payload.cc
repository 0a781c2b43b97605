#include "rovel/collections/columnar/col_payload.h"

#include <fmt/format.h>

#include "rovel/collections/format/frame.h"

namespace rovel::collections {
namespace {

base::Error versionError(std::uint32_t version) {
  return base::Error::WithCauses(fmt::format("{}: version {}, this build reads 0-{}",
                                             ErrColPayloadVersion.message(), version,
                                             kColPayloadMaxVersion),
                                 {ErrColPayloadVersion});
}

}  // namespace

base::Result<colPayloadSplit> splitColPayload(std::string_view payload) {
  if (payload.size() < 4 || LoadU32(payload.data()) != kColPayloadMagic)
    return colPayloadSplit{payload, 0};
  if (payload.size() < 8) return std::unexpected(ErrColPayloadMalformed);
  const std::uint32_t version = LoadU32(payload.data() + 4);
  if (version < 1 || version > kColPayloadMaxVersion) return std::unexpected(versionError(version));
  return colPayloadSplit{payload.substr(8), version};
}

base::Result<colSegment> unmarshalColPayload(std::string_view payload, const Codec&,
                                             const colInterner&) {
  // No payload layout is read by this build: every payload is one it cannot
  // read, never a malformed one.
  auto split = splitColPayload(payload);
  if (!split) return std::unexpected(split.error());
  return std::unexpected(versionError(split->version));
}

bool renderListNodes(const colBlock&, std::string_view) { return false; }

}  // namespace rovel::collections
