/*
 * Sends one table-matching request and gathers its streamed replies into rows until the stream
 * closes, the context ends, the server refuses or a frame cannot be read. Rows gathered before an
 * early end are returned together with the error, so a caller must check Err before taking the
 * list as complete.
 */
#include "rovel/dbrpc/client/match_client.h"

namespace rovel::dbrpc {

MatchRows MatchTables(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                          std::string_view requestTable, std::string_view resourceTable, std::string_view keyAttr,
                          std::string_view requestConstraint, std::string_view resourceFilter, int32_t limit,
                          const std::vector<std::string>& usingAttrs) {
  MatchRows out;
  auto call = c->callStream(ctx, [&](uint64_t id) {
    std::string f = req(id, op::MatchTables);
    putStr(f, requestTable);
    putStr(f, resourceTable);
    putStr(f, keyAttr);
    putStr(f, requestConstraint);
    putStr(f, resourceFilter);
    putI32(f, limit);
    // The count precedes the names so that the reader knows where the list ends: two attributes
    // are sent as 2 and then two strings, and an empty list as 0 alone.
    putI32(f, static_cast<int32_t>(usingAttrs.size()));
    for (const auto& n : usingAttrs) putStr(f, n);
    return f;
  });
  if (!call) {
    out.Err = std::unexpected(call.error());
    return out;
  }
  std::string frame;
  for (;;) {
    // Each take puts the next reply in the same buffer, so a row's texts are copied into owned
    // strings before the loop comes round again.
    const auto got = call->entry->take(ctx, frame);
    if (got == pending::Got::Done) {
      // The server may still be sending for this request, so the entry is given up before
      // returning; nobody will read it after this.
      c->abandon(call->entry);
      out.Err = std::unexpected(*ctx->Err());
      return out;
    }
    if (got == pending::Got::Closed) {
      out.Err = c->streamEnd(call->entry);
      return out;
    }
    auto head = respHeader(frame);
    if (!head) {
      c->abandon(call->entry);
      out.Err = std::unexpected(ErrShortFrame);
      return out;
    }
    // Only the end frame follows a refusal, and it closes the queue.
    if (head->status == kStatusError || head->status == kStatusBadRequest) {
      out.Err = std::unexpected(statusErr(head->status, head->body));
      return out;
    }
    // Frames with other statuses carry no row and are passed over; they do not end the loop, which
    // waits for the queue to close.
    if (head->status != kStatusItem) continue;
    // A short item reads its missing texts as empty.
    reader body = head->body;
    MatchRow row;
    row.Request = body.str();
    row.Resource = body.str();
    row.Rank = body.str();
    out.Rows.push_back(std::move(row));
  }
}

}  // namespace rovel::dbrpc
