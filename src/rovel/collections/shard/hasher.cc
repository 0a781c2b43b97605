#include "rovel/collections/hasher.h"

namespace rovel::collections {

const Hasher* DefaultHasher() {
  static const fnvHasher h;
  return &h;
}

}  // namespace rovel::collections
