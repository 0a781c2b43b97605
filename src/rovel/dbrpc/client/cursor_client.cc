/*
 * Fetches one page of a listing as a stream: item frames carry the row texts and a trailer frame
 * carries the cursor for the next page. The streaming call hands rows out as they come and trusts
 * a page only if its trailer arrived and could be read. The collecting call is built on it and
 * gathers the texts.
 */
#include "rovel/dbrpc/client/cursor_client.h"

namespace rovel::dbrpc {
namespace {

// A page that ends without its trailer cannot say where the listing goes on:
// taking it as the last page would lose the rest.
inline const base::Error ErrNoPageTrailer = base::Error::Sentinel("dbrpc: cursor page ended without its trailer");

}  // namespace

// Reads into a local page first, so a short body leaves the caller's page untouched. A More byte
// other than 1 counts as false.
bool readSeqTrailer(reader& r, db::SeqPage& page) {
  db::SeqPage p;
  p.More = r.u8() == 1;
  p.Next.Shard = static_cast<uint32_t>(r.u64());
  p.Next.Snapshot = r.u64();
  p.Next.Seq = r.u64();
  p.Next.Key = r.str();
  if (r.failed()) return false;
  page = std::move(p);
  return true;
}

base::Result<db::SeqPage> QueryRawProjectedFromSeqStream(const std::shared_ptr<Client>& c,
                                                         const base::ContextPtr& ctx, std::string_view table,
                                                         std::string_view constraint, int32_t limit,
                                                         const std::function<bool(std::string_view)>& onRow,
                                                         const std::vector<std::string>& names,
                                                         const db::SeqCursor& start) {
  // The builder refers to the arguments instead of copying them, which holds because the stream
  // call below returns only when the listing is over.
  FrameFn frame = [&](uint64_t id) {
    std::string f = req(id, op::QueryRawProjSeq);
    putStr(f, table);
    putI32(f, limit);
    putStr(f, constraint);
    putU64(f, start.Shard);
    putU64(f, start.Snapshot);
    putU64(f, start.Seq);
    putStr(f, start.Key);
    putI32(f, static_cast<int32_t>(names.size()));
    for (const auto& n : names) putStr(f, n);
    return f;
  };
  db::SeqPage page;
  bool trailer = false, badTrailer = false, stopped = false;
  auto st = c->streamEachTrailer(
      ctx, frame,
      [&](std::string_view text) {
        if (onRow(text)) return true;
        stopped = true;
        return false;
      },
      kStatusPage,
      [&](reader& r) {
        // Only the first trailer counts; a later one cannot replace the cursor.
        if (trailer) return;
        trailer = true;
        badTrailer = !readSeqTrailer(r, page);
      });
  if (!st) {
    // The error carries both causes, so callers may test for either one.
    if (base::Is(st.error(), ErrBadRequest))
      return std::unexpected(base::Error::WithCauses(
          std::string(ErrNoCursorPagination.message()) + ": " + ErrBadRequest.message(),
          {ErrNoCursorPagination, ErrBadRequest}));
    return std::unexpected(st.error());
  }
  // This test comes before the trailer checks because a listing stopped by onRow may never receive
  // its trailer, and that is no error.
  if (stopped) return db::SeqPage{};
  if (badTrailer) return std::unexpected(ErrShortFrame);
  if (!trailer) return std::unexpected(ErrNoPageTrailer);
  return page;
}

base::Result<SeqTexts> QueryRawProjectedFromSeq(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                std::string_view table, std::string_view constraint, int32_t limit,
                                                const std::vector<std::string>& names,
                                                const db::SeqCursor& start) {
  SeqTexts out;
  VELMAR_ASSIGN_OR_RETURN(out.Page, QueryRawProjectedFromSeqStream(
                                        c, ctx, table, constraint, limit,
                                        [&](std::string_view s) {
                                          out.Texts.emplace_back(s);
                                          return true;
                                        },
                                        names, start));
  return out;
}

}  // namespace rovel::dbrpc
