/*
 * Streams the records that match a query, unpacking the rows of each reply frame and passing them
 * one by one to a callback. Both public calls run through queryRawWireStream, which moves the
 * request to the name-table form when the peer serves it. One name decoder then lives for the
 * whole call and is used for every frame and row in arrival order.
 */
#include "rovel/dbrpc/client/wire_rows_client.h"

#include <optional>

#include "rovel/dbrpc/wire_names.h"

namespace rovel::dbrpc {

base::Status queryRawWireStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, op o,
                                int32_t options, std::string_view table, std::string_view constraint,
                                const std::vector<std::string>& names, int32_t limit, bool redact,
                                const WireRowFn& onRow) {
  std::optional<WireNameDec> dec;
  // The bit and the operation must change together, because options are sent only with
  // QueryRawWireOpts. A plain query goes from 0 to 2, and one that follows references from 1 to 1
  // | 2 = 3.
  if (wireNamesWanted(*c)) {
    dec.emplace(names);
    options |= kWireOptNames;
    o = op::QueryRawWireOpts;
  }
  VELMAR_ASSIGN_OR_RETURN(auto call, c->callStream(ctx, [&](uint64_t id) {
    std::string f = req(id, o);
    putStr(f, table);
    putI32(f, limit);
    // The plain operation's request has no options word; writing one would shift every field after
    // it.
    if (o == op::QueryRawWireOpts) putI32(f, options);
    putU8(f, redact ? 1 : 0);
    putStr(f, constraint);
    putI32(f, static_cast<int32_t>(names.size()));
    for (const auto& n : names) putStr(f, n);
    return f;
  }, true));
  // Null means that the rows already carry their names inline and are passed on as they came.
  WireNameDec* d = dec ? &*dec : nullptr;
  std::string frame;
  for (;;) {
    const auto got = call.entry->take(ctx, frame);
    if (got == pending::Got::Done) {
      c->abandon(call.entry);
      return std::unexpected(*ctx->Err());
    }
    if (got == pending::Got::Closed) return c->streamEnd(call.entry);
    auto head = respHeader(frame);
    if (!head) {
      c->abandon(call.entry);
      return std::unexpected(ErrShortFrame);
    }
    // Only the end frame follows an error frame, and it closes the queue.
    if (head->status == kStatusBadRequest) return std::unexpected(ErrNoWireRows);
    if (head->status == kStatusError) return std::unexpected(statusErr(head->status, head->body));
    if (head->status != kStatusItem) {
      c->abandon(call.entry);
      return std::unexpected(statusErr(head->status, head->body));
    }
    reader body = head->body;
    const uint32_t count = body.u32();
    if (body.failed()) {
      c->abandon(call.entry);
      return std::unexpected(ErrShortFrame);
    }
    auto rows = frameRows(d, body, count);
    if (!rows) {
      c->abandon(call.entry);
      return std::unexpected(rows.error());
    }
    // Rows are handed over as they are read, so a row that turns out short or undecodable ends the
    // call with an error after the earlier rows of the same frame have reached onRow.
    for (uint32_t i = 0; i < count; ++i) {
      std::string_view bytes = rows->strView();
      if (rows->failed()) {
        c->abandon(call.entry);
        return std::unexpected(ErrShortFrame);
      }
      std::string_view row = bytes;
      if (d) {
        auto in = d->row(bytes);
        if (!in) {
          c->abandon(call.entry);
          return std::unexpected(in.error());
        }
        row = *in;
      }
      // The context is looked at only in take, so the remaining rows of a frame in hand are still
      // delivered after it ends; returning false is the way to stop between rows.
      if (!onRow(row)) {
        c->abandon(call.entry);
        return {};
      }
    }
  }
}

base::Status QueryRawWireStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                std::string_view table, std::string_view constraint, int32_t limit, bool redact,
                                const std::vector<std::string>& names, const WireRowFn& onRow) {
  return queryRawWireStream(c, ctx, op::QueryRawWire, 0, table, constraint, names, limit, redact, onRow);
}

base::Status QueryRawWireRefsStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                    std::string_view table, std::string_view constraint, int32_t limit,
                                    bool redact, const std::vector<std::string>& names, const WireRowFn& onRow) {
  auto st = queryRawWireStream(c, ctx, op::QueryRawWireOpts, kWireOptRefs, table, constraint, names, limit, redact,
                               onRow);
  // The longer message keeps ErrNoWireRows as its cause, so a caller's Is test still matches and
  // the fallback to text works. Other errors pass through unchanged.
  if (!st && base::Is(st.error(), ErrNoWireRows)) {
    return std::unexpected(
        base::Error::WithCauses(ErrNoWireRows.message() + ": reference-chasing wire rows", {ErrNoWireRows}));
  }
  return st;
}

}  // namespace rovel::dbrpc
