// The hook through which an embedding program takes over the commit of write
// transactions (replication by consensus): the writes of a transaction as
// they were accepted, handed over instead of being applied locally.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rovel::dbrpc {

enum class WriteKind : uint8_t { NewRovel = 0, DestroyRovel = 1, SetAttribute = 2, DeleteAttribute = 3 };

// One accepted write of a transaction.
struct WriteOp {
  WriteKind Kind = WriteKind::NewRovel;
  std::string Key;
  std::string Name;   // SetAttribute, DeleteAttribute
  std::string Value;  // the record's old-syntax text (NewRovel) or the expression text (SetAttribute)
  std::string Wire;   // the encoded record of a wire-form write, when the hook takes those
};

using ProposeFunc = std::function<base::Status(std::string_view table, const std::vector<WriteOp>& batch)>;

inline constexpr std::string_view kWireWritesRefusal =
    "wire writes unsupported: this server replicates NewRovel writes as old-Rovel text, which cannot hold every "
    "value a wire-form write can";

}  // namespace rovel::dbrpc
