// The records of a watch: the request a client sends to follow one type of
// advertised records, and the header that precedes each change event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rovel/record.h"

namespace tolvan::watch {

enum class Kind : int64_t { Upsert = 0, Delete = 1, Reset = 2, Synced = 3, Resync = 4, GoingAway = 5 };

// "Upsert", ..., or "Kind(n)" for any other value.
std::string String(Kind k);
// Only an upsert is followed by a message holding the record.
inline bool HasAd(Kind k) { return k == Kind::Upsert; }

inline constexpr std::string_view kAttrAdType = "WatchAdType";
inline constexpr std::string_view kAttrConstraint = "WatchConstraint";
inline constexpr std::string_view kAttrCursor = "WatchCursor";
inline constexpr std::string_view kAttrKind = "WatchKind";
inline constexpr std::string_view kAttrKey = "WatchKey";

std::shared_ptr<rovel::Rovel> EncodeRequest(std::string_view adType, std::string_view constraint,
                                            std::string_view cursor);

struct Header {
  Kind kind = Kind::Upsert;
  std::optional<std::string> key;     // absent when not given or empty
  std::optional<std::string> cursor;  // absent when not given or empty
};
base::Result<Header> DecodeHeader(const rovel::Rovel& record);

// Standard base64 with padding.
std::string encodeBytes(std::string_view data);
base::Result<std::string> decodeBytes(std::string_view text);

}  // namespace tolvan::watch
