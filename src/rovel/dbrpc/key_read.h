// KeyRead (one reply): the records under a few keys of a live table and a
// head cursor of the table at which they are its records, no older than the
// head read after them for every shard none of them came from.
//   request: table (str), count (u32), count keys (str each)
//   reply:   head cursor (str), count (u32), per key found (u8) and, when 1,
//            the record's old-syntax text (str)
// A server that does not know the request answers bad request; its callers
// then send Begin, LookupRovel per key, Abort and WatchHead as before.
#pragma once

#include <cstddef>

namespace rovel::dbrpc {

// Keys one request may name; a caller with more sends the older requests.
inline constexpr size_t kMaxKeyReadKeys = 256;

}  // namespace rovel::dbrpc
