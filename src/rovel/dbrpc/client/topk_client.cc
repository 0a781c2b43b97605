/*
 * Sends top-k reads as streams and collects the record texts they return. The plain and the
 * counting form share one frame builder and one error mapping; the form with a head puts its head
 * request on the wire first, runs the plain read, then collects the head's reply.
 */
#include "rovel/dbrpc/client/topk_client.h"

#include "rovel/dbrpc/client/reads.h"

namespace rovel::dbrpc {
namespace {

FrameFn topKFrame(op o, std::string_view table, std::string_view constraint, std::string_view orderAttr,
                  const std::vector<std::string>& attrs, bool desc, int32_t k) {
  // Owns copies of its arguments, so it does not depend on the caller's strings. The attributes
  // follow their count: two names send 2 and then both strings, none sends just 0.
  return [o, table = std::string(table), constraint = std::string(constraint), orderAttr = std::string(orderAttr),
          attrs, desc, k](uint64_t id) {
    std::string f = req(id, o);
    putStr(f, table);
    putStr(f, constraint);
    putStr(f, orderAttr);
    putU8(f, desc ? 1 : 0);
    putI32(f, k);
    putI32(f, static_cast<int32_t>(attrs.size()));
    for (const auto& a : attrs) putStr(f, a);
    return f;
  };
}

// A server that does not know the operation answers -4.
base::Error topKErr(base::Error e) {
  // Goes by the status alone, whatever made the server reject the request.
  if (base::Is(e, ErrBadRequest)) return ErrNoTopK;
  return e;
}

}  // namespace

base::Result<std::vector<std::string>> TopK(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                            std::string_view table, std::string_view constraint,
                                            std::string_view orderAttr, const std::vector<std::string>& attrs,
                                            bool desc, int32_t k) {
  auto items = c->streamCtx(ctx, topKFrame(op::TopK, table, constraint, orderAttr, attrs, desc, k));
  if (!items) return std::unexpected(topKErr(std::move(items).error()));
  return items;
}

base::Result<TopKAndHead> TopKBesideHead(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                         std::string_view table, std::string_view constraint,
                                         std::string_view orderAttr, const std::vector<std::string>& attrs, bool desc,
                                         int32_t k) {
  VELMAR_ASSIGN_OR_RETURN(auto head, SendWatchHead(c, ctx, table));
  auto rows = TopK(c, ctx, table, constraint, orderAttr, attrs, desc, k);
  if (!rows) {
    // Nobody will read the head's reply now, so its pending entry is given up.
    c->cancelPending(head.id);
    return std::unexpected(rows.error());
  }
  // A failed head does not discard the rows: its error travels inside Head. Braces evaluate left
  // to right, so the rows are moved before the head is awaited.
  return TopKAndHead{std::move(*rows), WatchHeadReplyOf(c, ctx, head)};
}

base::Result<std::vector<std::string>> TopKStats(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                 std::string_view table, std::string_view constraint,
                                                 std::string_view orderAttr, const std::vector<std::string>& attrs,
                                                 bool desc, int32_t k, collections::ScanStats* stats,
                                                 std::vector<std::string>* partial) {
  std::vector<std::string> items;
  std::function<void(reader&)> onTrailer;
  if (stats)
    onTrailer = [stats](reader& r) {
      // Decoded into a fresh value, so no counter of an earlier call survives in *stats. Without a
      // trailer *stats is left as it was.
      collections::ScanStats s;
      readScanStats(r, s);
      *stats = s;
    };
  auto st = c->streamEachTrailer(
      ctx, topKFrame(op::TopKStats, table, constraint, orderAttr, attrs, desc, k),
      [&](std::string_view s) {
        items.emplace_back(s);
        return true;
      },
      kStatusScanStats, onTrailer);
  if (!st) {
    // Touched on failure only; after a success *partial keeps its old contents.
    if (partial) *partial = std::move(items);
    return std::unexpected(topKErr(std::move(st).error()));
  }
  return items;
}

}  // namespace rovel::dbrpc
