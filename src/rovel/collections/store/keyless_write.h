// Writes of readers without the data key. A keyless transaction sees sealed
// attributes as undefined, so a whole new version built from its view would
// lose them; instead the new version is composed from the stored encoded
// versions of the key, carrying every sealed value over still sealed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rovel::collections {

// One stored version of a key, ready to merge: its decompressed encoded
// record and, when its segment codes names through an attribute-name
// dictionary, that dictionary's names by id (an owned copy, usable after the
// shard lock is released).
struct keylessPart {
  std::string raw;
  std::shared_ptr<const std::vector<std::string>> names;
};

}  // namespace rovel::collections
