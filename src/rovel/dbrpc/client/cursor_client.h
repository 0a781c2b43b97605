// Client calls of the paged listing of a mutable table (QueryRawProjSeq): one
// page of projected record texts after a cursor, and the page (the cursor to
// continue from and whether more rows remain). A listing starts from the zero
// cursor and ends with a page whose More is false. Every call is safe from
// many threads at once on one Client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/db/raw.h"
#include "rovel/dbrpc/client/client.h"

namespace rovel::dbrpc {

// What the paged calls return (together with ErrBadRequest) from a server
// that does not know the operation, so that a caller can fall back.
inline const base::Error ErrNoCursorPagination =
    base::Error::Sentinel("dbrpc: server does not support cursor pagination");

// Hands each row's text to onRow (false: stop; the page then holds the zero
// cursor and More false, and must not be used to continue). The page's Err is
// never set: an error comes back instead of a page.
[[nodiscard]] base::Result<db::SeqPage> QueryRawProjectedFromSeqStream(
    const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view table,
    std::string_view constraint, int32_t limit, const std::function<bool(std::string_view)>& onRow,
    const std::vector<std::string>& names, const db::SeqCursor& start);

struct SeqTexts {
  std::vector<std::string> Texts;  // in arrival order
  db::SeqPage Page;
};
// The page's texts and page; nothing with an error.
[[nodiscard]] base::Result<SeqTexts> QueryRawProjectedFromSeq(const std::shared_ptr<Client>& c,
                                                              const base::ContextPtr& ctx, std::string_view table,
                                                              std::string_view constraint, int32_t limit,
                                                              const std::vector<std::string>& names,
                                                              const db::SeqCursor& start);

// Reads a cursor trailer's body into page (More, Next); false when the body
// is short.
bool readSeqTrailer(reader& r, db::SeqPage& page);

}  // namespace rovel::dbrpc
