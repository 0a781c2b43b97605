// The records of one shard as stored, for a walker that hands their decoding
// to other threads (the snapshot writer): the walk itself only copies bytes,
// and the pin it returns keeps what decodes them valid for as long as it is
// held.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "rovel/collections/store/collection.h"

namespace rovel::collections {

// One record as stored: its bytes (a copy) and what decodes them.
struct StoredRecord {
  std::string key;
  std::string bytes;
  const Codec* codec = nullptr;
  const SegDictHandle* dict = nullptr;
};

// A shard (below shardCount()) as visible now; while held, the codecs and
// dictionaries of its records stay valid.
using ShardPin = std::shared_ptr<const void>;
[[nodiscard]] ShardPin pinShard(const Collection& c, std::size_t shard);

// Hands each user record of the pinned shard to visit, in ForEachAd's order;
// false when the visitor ended the walk early.
using StoredVisitor = wire::FnRef<bool(StoredRecord record)>;
bool forEachStored(const Collection& c, const ShardPin& pin, StoredVisitor visit);

// The record decoded, as ForEachAd gives it; none (counted as unreadable)
// when it cannot be, which ForEachAd skips as well.
[[nodiscard]] std::optional<ast::RovelPtr> decodeStored(const Collection& c, const StoredRecord& r);

}  // namespace rovel::collections
