/*
 * Runs one typed value query and turns its reply stream into batches. All the query calls end up
 * in valueStream, which builds the request, takes frames one at a time, sorts them by status and
 * passes each item to a callback whose step decides whether the loop goes on. The streaming calls
 * decode into one reused batch, while QueryValues takes over each frame so that its batches
 * outlive the loop.
 */
#include "rovel/dbrpc/client/value_batch_client.h"

namespace rovel::dbrpc {
namespace {

// Go takes the next frame, Stop ends the query with success, and Bad reports a body that did not
// decode as ErrShortFrame.
enum class step { Go, Stop, Bad };
// Told each item frame and a reader over its body.
using itemFn = std::function<step(std::string& frame, reader& body)>;

base::Status valueStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view table,
                         std::string_view constraint, int32_t limit, bool redact,
                         const std::vector<std::string>& attributes, ValueStreamOptions options,
                         const itemFn& onItem) {
  // Tested before the call is opened, so this return has nothing to abandon.
  if (attributes.empty()) return std::unexpected(ErrNoValueAttrs);
  // A server that advertised no features is held to the baseline, which has
  // no dictionaries.
  const uint32_t opts = options.Dictionary && c->SupportsNewer("valuedict") ? 1 : 0;
  auto frameFn = [&](uint64_t id) {
    std::string f = req(id, op::QueryValues);
    putStr(f, table);
    putI32(f, limit);
    putU32(f, opts);
    putU8(f, redact ? 1 : 0);
    putStr(f, constraint);
    // The count goes ahead of the names: two attributes are written as 2 and then two strings.
    putU32(f, static_cast<uint32_t>(attributes.size()));
    for (const auto& a : attributes) putStr(f, a);
    return f;
  };
  VELMAR_ASSIGN_OR_RETURN(auto call, c->callStream(ctx, frameFn, true));
  std::string frame;
  for (;;) {
    const auto got = call.entry->take(ctx, frame);
    if (got == pending::Got::Done) {
      c->abandon(call.entry);
      return std::unexpected(*ctx->Err());
    }
    // The result of streamEnd is the result of the query, so batches already delivered may still
    // be followed by an error.
    if (got == pending::Got::Closed) return c->streamEnd(call.entry);
    auto head = respHeader(frame);
    if (!head) {
      c->abandon(call.entry);
      return std::unexpected(ErrShortFrame);
    }
    // After an error frame only the end frame follows.
    if (head->status == kStatusBadRequest) return std::unexpected(ErrNoValueBatches);
    if (head->status == kStatusError) return std::unexpected(statusErr(head->status, head->body));
    // Unlike after an error status, more frames may still follow here, so the call has to be
    // abandoned.
    if (head->status != kStatusItem) {
      c->abandon(call.entry);
      return std::unexpected(statusErr(head->status, head->body));
    }
    // The callback may move the frame's bytes away, so neither frame nor head may be read after
    // this call until take has filled frame again.
    const step s = onItem(frame, head->body);
    // A caller that cancels between batches ends the stream, even when the
    // rest of it is already buffered.
    const bool cancelled = ctx && ctx->Done();
    // The callback's own verdict comes first: Stop gives success and Bad gives ErrShortFrame even
    // if the context has ended meanwhile. Only Go gives way to the cancellation.
    if (s == step::Go && !cancelled) continue;
    c->abandon(call.entry);
    if (s == step::Go) return std::unexpected(*ctx->Err());
    if (s == step::Bad) return std::unexpected(ErrShortFrame);
    return {};
  }
}

}  // namespace

base::Status QueryValuesStreamOpts(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                   std::string_view table, std::string_view constraint, int32_t limit, bool redact,
                                   const std::vector<std::string>& attributes, ValueStreamOptions options,
                                   const ValueBatchFn& onBatch) {
  ValueBatch batch;
  return valueStream(c, ctx, table, constraint, limit, redact, attributes, options,
                     [&](std::string&, reader& body) {
                       // A batch that fails to decode never reaches onBatch, so the caller does
                       // not see one that is half overwritten.
                       if (!decodeValueBatch(body, batch)) return step::Bad;
                       return onBatch(batch) ? step::Go : step::Stop;
                     });
}

base::Status QueryValuesStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                               std::string_view table, std::string_view constraint, int32_t limit, bool redact,
                               const std::vector<std::string>& attributes, const ValueBatchFn& onBatch) {
  return QueryValuesStreamOpts(c, ctx, table, constraint, limit, redact, attributes, {}, onBatch);
}

base::Result<std::vector<ValueBatch>> QueryValues(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                  std::string_view table, std::string_view constraint,
                                                  int32_t limit, bool redact,
                                                  const std::vector<std::string>& attributes) {
  std::vector<ValueBatch> out;
  auto st = valueStream(c, ctx, table, constraint, limit, redact, attributes, {},
                        [&](std::string& frame, reader&) {
                          // The batch keeps the frame's bytes, which its columns borrow.
                          auto own = std::make_shared<const std::string>(std::move(frame));
                          // The reader passed in was made over the frame before its bytes were
                          // moved, so a new one is opened over the owned copy, past the reply
                          // header.
                          reader body(std::string_view(*own).substr(kRespHeadLen));
                          ValueBatch b;
                          if (!decodeValueBatch(body, b)) return step::Bad;
                          // Moving the pointer leaves the string itself in place, so the views
                          // decoded from it stay valid.
                          b.Owner = std::move(own);
                          out.push_back(std::move(b));
                          return step::Go;
                        });
  // A stream that fails midway gives only the error; the batches gathered so far are dropped.
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace rovel::dbrpc
