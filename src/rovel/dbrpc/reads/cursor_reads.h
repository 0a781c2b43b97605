// The server side of the paged listing of a mutable table (QueryRawProjSeq):
// one page per request, rows projected as record text, and a trailer with the
// cursor the next page starts from. The server keeps nothing between pages;
// the table's snapshot lease keeps a shard readable while it is listed.
#pragma once

#include "rovel/dbrpc/catalog.h"

namespace rovel::dbrpc {

// Serves one page: rows (status 1), the cursor trailer (status 4) and the end
// frame; refusals as status -1, an unreadable payload as -4. A cancelled
// request stops between rows and sends nothing more. cat may be null (every
// name is then missing). Safe from many threads at once.
void streamQueryRawProjectSeq(Catalog* cat, Request& r, const FrameWriter& w);

}  // namespace rovel::dbrpc
