/*
 * Copies table snapshots both ways over a client connection. A download sends one request and
 * writes each item frame to the output until the stream closes; an upload sends an opening
 * request, chunk frames under the same id and an end frame, then waits for one reply. Calls given
 * up midway are handed to drain (download) or cancelPending (upload).
 */
#include "rovel/dbrpc/client/snapshot_client.h"

#include <istream>
#include <ostream>

#include "rovel/dbrpc/snapshot_ops.h"

namespace rovel::dbrpc {
namespace {

base::Error ctxErr(const base::ContextPtr& ctx) {
  auto e = ctx->Err();
  return e ? *e : base::ErrCanceled;
}

// Returns a builder, not a frame, because the request id comes from the client when it runs it.
FrameFn named(op o, std::string_view table) {
  return [o, table](uint64_t id) {
    std::string f = req(id, o);
    putStr(f, table);
    return f;
  };
}

}  // namespace

base::Status SnapshotTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view table,
                           std::ostream& out) {
  auto call = c->callStream(ctx, named(op::Snapshot, table));
  if (!call) return std::unexpected(call.error());
  std::string frame;
  for (;;) {
    const auto got = call->entry->take(ctx, frame);
    if (got == pending::Got::Done) {
      c->drain(call->entry);
      return std::unexpected(ctxErr(ctx));
    }
    if (got == pending::Got::Closed) return c->streamEnd(call->entry);
    auto head = respHeader(frame);
    if (!head) {
      c->drain(call->entry);
      return std::unexpected(ErrShortFrame);
    }
    // A bad request ends the stream as a refusal does; taken for a skipped
    // frame it would end the copy as an empty success.
    if (head->status < 0) return std::unexpected(statusErr(head->status, head->body));
    // Other non-negative statuses carry no snapshot bytes and are passed over.
    if (head->status != kStatusItem) continue;
    std::string_view bytes = head->body.strView();
    if (head->body.failed()) {
      c->drain(call->entry);
      return std::unexpected(ErrShortFrame);
    }
    // Must happen before the next take refills frame, which bytes points into. Output already
    // written stays there if a later frame fails.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      c->drain(call->entry);
      return std::unexpected(base::Error::New("dbrpc: snapshot: writing the snapshot stream failed"));
    }
  }
}

base::Status RestoreTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view table,
                          std::istream& in) {
  auto call = c->sendSingle(ctx, named(op::Restore, table));
  if (!call) return std::unexpected(call.error());
  const uint64_t id = call->id;
  // One frame buffer: the head, the length and up to one chunk.
  std::string frame = req(id, op::RestoreChunk);
  const size_t head = frame.size();
  for (;;) {
    // Checked once per chunk; a blocked read of in is not interrupted.
    if (ctx && ctx->Done()) {
      c->cancelPending(id);
      return std::unexpected(ctxErr(ctx));
    }
    // Restores full size after a shorter chunk, leaving a gap for the length.
    frame.resize(head + 4 + kSnapshotItemBytes);
    in.read(frame.data() + head + 4, static_cast<std::streamsize>(kSnapshotItemBytes));
    const auto n = static_cast<size_t>(in.gcount());
    // A short last read sets eofbit and failbit but not badbit, so the normal end does not land
    // here.
    if (in.bad()) {
      c->cancelPending(id);
      return std::unexpected(base::Error::New("dbrpc: restore: reading the snapshot stream failed"));
    }
    // Input of exactly two full chunks takes a third read with n 0, which sends nothing.
    if (n > 0) {
      frame.resize(head + 4 + n);
      // Length, low byte first: 300 becomes 2c 01 00 00.
      for (int i = 0; i < 4; ++i) frame[head + i] = static_cast<char>((n >> (8 * i)) & 0xff);
      if (auto st = c->sendRaw(frame); !st) {
        c->cancelPending(id);
        return std::unexpected(st.error());
      }
    }
    if (in.eof()) break;
  }
  if (auto st = c->sendRaw(req(id, op::RestoreEnd)); !st) {
    c->cancelPending(id);
    return std::unexpected(st.error());
  }
  std::string reply;
  // The reply is first looked at here, so an early refusal is noticed only after the whole upload.
  const auto got = call->entry->take(ctx, reply);
  // The end frame is already out, so the server may still replace the table.
  if (got == pending::Got::Done) {
    c->cancelPending(id);
    return std::unexpected(ctxErr(ctx));
  }
  if (got == pending::Got::Closed) return std::unexpected(c->closeErr());
  auto h = respHeader(reply);
  if (!h) return std::unexpected(h.error());
  if (h->status != kStatusOK) return std::unexpected(statusErr(h->status, h->body));
  return {};
}

}  // namespace rovel::dbrpc
