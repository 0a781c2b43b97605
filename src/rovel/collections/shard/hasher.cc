/*
 * Hands out one stateless hasher with static lifetime, which callers must not delete.
 */
#include "rovel/collections/shard/hasher.h"

namespace rovel::collections {

const Hasher* DefaultHasher() {
  static const fnvHasher h;
  return &h;
}

}  // namespace rovel::collections
