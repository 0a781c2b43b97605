// Errors of reads of columnarized records, shared by the columnar read path
// and the store's readers.
#pragma once

#include "base/error.h"

namespace rovel::collections {

inline const base::Error ErrColNoPayload = base::Error::Sentinel(
    "collections: record needs a columnar payload its segment does not have");
inline const base::Error ErrColPayloadBad =
    base::Error::Sentinel("collections: segment columnar payload failed verification");
inline const base::Error ErrColNoRow = base::Error::Sentinel(
    "collections: columnarized record has no row in its segment's columnar payload");
inline const base::Error ErrColReassemble =
    base::Error::Sentinel("collections: columnarized record cannot be reassembled");
inline const base::Error ErrColExpand = base::Error::Sentinel(
    "collections: columnarized record holds a remnant dictionary reference or moved list "
    "placeholder that does not resolve");

}  // namespace rovel::collections
