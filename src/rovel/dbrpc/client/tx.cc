/*
 * Runs a server-side transaction from the client by turning each call into a request frame and its
 * reply into a value or an error. The reply to a begin yields the transaction id, which a Tx then
 * puts in its frames right after the request head. Plain calls wait for their reply, while
 * BatchPipeline sends many insert frames first and reads the replies in Wait, mapping refusals
 * back to the caller's positions. WriteAndCommit lies between the two: it sends one write, then
 * commits without waiting for the write's answer.
 */
#include "rovel/dbrpc/client/tx.h"

#include "rovel/db/db.h"

namespace rovel::dbrpc {

namespace {

constexpr size_t kBatchHead = 21;  // request id, op byte, transaction id, count

// The fields go out in the order given and without a count, so a caller's list must match the
// order its operation expects.
std::string withFields(uint64_t id, op o, uint64_t txn, std::initializer_list<std::string_view> fields) {
  std::string f = req(id, o);
  putU64(f, txn);
  for (auto s : fields) putStr(f, s);
  return f;
}

}  // namespace

namespace {

FrameFn beginFrame(std::string_view table) {
  // The closure owns a copy of the table name because it outlives this function; a view would tie
  // it to the caller's string.
  return [table = std::string(table)](uint64_t id) {
    std::string f = req(id, op::Begin);
    putStr(f, table);
    return f;
  };
}

// Shared end of BeginTable and BegunOf. The status comes first, since only an OK body starts with
// a transaction id.
base::Result<Tx> begun(const std::shared_ptr<Client>& c, int32_t status, reader b) {
  if (status != kStatusOK) return std::unexpected(statusErr(status, b));
  const uint64_t txn = b.u64();
  if (b.failed()) return std::unexpected(ErrShortFrame);
  return Tx(c, txn);
}

}  // namespace

base::Result<Tx> BeginTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view table) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, beginFrame(table)));
  return begun(c, rep.status, rep.body());
}

base::Result<StreamCall> SendBeginTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                        std::string_view table) {
  // Its caller's next call waits at once.
  return c->sendSingle(ctx, beginFrame(table), true);
}

base::Result<Tx> BegunOf(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, const StreamCall& call) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->singleReply(ctx, call));
  return begun(c, rep.status, rep.body());
}

base::Result<int32_t> DeleteWhereTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                       std::string_view table, std::string_view constraint) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, [&](uint64_t id) {
    // The frame carries no transaction id: this delete stands alone and is not undone by aborting
    // a Tx.
    std::string f = req(id, op::DeleteWhere);
    putStr(f, table);
    putStr(f, constraint);
    return f;
  }));
  if (rep.status != kStatusOK) return std::unexpected(statusErr(rep.status, rep.body()));
  reader b = rep.body();
  const int32_t n = b.i32();
  if (b.failed()) return std::unexpected(ErrShortFrame);
  return n;
}

base::Status Tx::simple(const base::ContextPtr& ctx, op o, std::initializer_list<std::string_view> fields) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c_->callCtx(ctx, [&](uint64_t id) { return withFields(id, o, id_, fields); }));
  if (rep.status != kStatusOK) return std::unexpected(statusErr(rep.status, rep.body()));
  return {};
}

base::Status Tx::NewRovel(const base::ContextPtr& ctx, std::string_view key, std::string_view text) {
  return simple(ctx, op::NewRovel, {key, text});
}
base::Status Tx::DestroyRovel(const base::ContextPtr& ctx, std::string_view key) {
  return simple(ctx, op::DestroyRovel, {key});
}
base::Status Tx::SetAttribute(const base::ContextPtr& ctx, std::string_view key, std::string_view name,
                              std::string_view value) {
  return simple(ctx, op::SetAttribute, {key, name, value});
}
base::Status Tx::DeleteAttribute(const base::ContextPtr& ctx, std::string_view key, std::string_view name) {
  return simple(ctx, op::DeleteAttribute, {key, name});
}

base::Status Tx::commitCall(const base::ContextPtr& ctx, op o, std::optional<std::string_view> token) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c_->callCtx(ctx, [&](uint64_t id) {
    std::string f = req(id, o);
    putU64(f, id_);
    // Commit passes nullopt and adds nothing; CommitIdempotent adds its key even when that key is
    // empty.
    if (token) putStr(f, *token);
    return f;
  }));
  if (rep.status == kStatusOK) return {};
  if (rep.status == kStatusConflict) {
    reader b = rep.body();
    std::vector<std::string> keys;
    // The keys have no count in front and run to the end of the body. A key cut short turns the
    // whole reply into a short frame instead of a conflict naming only some keys, and an empty
    // body gives a conflict without keys.
    while (b.remaining() > 0) {
      std::string k = b.str();
      if (b.failed()) return std::unexpected(ErrShortFrame);
      keys.push_back(std::move(k));
    }
    return std::unexpected(db::MakeConflictError(std::move(keys)));
  }
  return std::unexpected(statusErr(rep.status, rep.body()));
}

base::Status Tx::Commit(const base::ContextPtr& ctx) { return commitCall(ctx, op::Commit, std::nullopt); }
base::Status Tx::CommitIdempotent(const base::ContextPtr& ctx, std::string_view key) {
  return commitCall(ctx, op::CommitIdempotent, key);
}

base::Status Tx::WriteAndCommit(const base::ContextPtr& writeCtx, const base::ContextPtr& ctx, op o,
                                std::initializer_list<std::string_view> fields) {
  // The write and the Commit leave in one write, when the Commit waits.
  Client::SendHold hold(c_);
  VELMAR_ASSIGN_OR_RETURN(StreamCall w,
                          c_->sendSingle(writeCtx, [&](uint64_t id) { return withFields(id, o, id_, fields); }, true));
  const base::Status committed = Commit(ctx);
  // The write's reply came before the Commit's, so it waits in its queue
  // unless the Commit failed before any reply arrived (the context ended, the
  // connection closed): then nothing is waited for.
  std::string frame;
  const pending::Got got = w.entry->take(ctx, frame);
  c_->cancelPending(w.id);
  // Without the write's reply its outcome is unknown, so even a Commit that succeeded is reported
  // as the connection's closing error. A Commit that failed keeps its own error.
  if (got != pending::Got::Frame) return committed ? std::unexpected(c_->closeErr()) : committed;
  auto head = respHeader(frame);
  if (!head) return std::unexpected(ErrShortFrame);
  // This check must come before returning committed: after a refused write the Commit can still
  // succeed with nothing in it, and its OK would hide the refusal.
  if (head->status != kStatusOK) return std::unexpected(statusErr(head->status, head->body));
  return committed;
}

base::Status Tx::Abort(const base::ContextPtr& ctx) {
  // The reply's status is not looked at, so a refusal by the server still counts as an ended
  // transaction.
  VELMAR_TRY(c_->callCtx(ctx, [&](uint64_t id) { return withFields(id, op::Abort, id_, {}); }));
  return {};
}

void Tx::AbortUnanswered(const base::ContextPtr& ctx) {
  auto sent = c_->sendSingle(ctx, [&](uint64_t id) { return withFields(id, op::Abort, id_, {}); });
  if (sent) c_->cancelPending(sent->id);
}

base::Result<Lookup> Tx::lookup(const base::ContextPtr& ctx, op o, std::initializer_list<std::string_view> fields) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c_->callCtx(ctx, [&](uint64_t id) { return withFields(id, o, id_, fields); }));
  // Not found is an answer, not an error. Found stays false, which tells a missing item from one
  // whose text is empty.
  if (rep.status == kStatusNotFound) return Lookup{};
  if (rep.status != kStatusOK) return std::unexpected(statusErr(rep.status, rep.body()));
  reader b = rep.body();
  std::string text = b.str();
  if (b.failed()) return std::unexpected(ErrShortFrame);
  return Lookup{std::move(text), true};
}

base::Result<Lookup> Tx::LookupRovel(const base::ContextPtr& ctx, std::string_view key) {
  return lookup(ctx, op::LookupRovel, {key});
}
base::Result<Lookup> Tx::LookupAttr(const base::ContextPtr& ctx, std::string_view key, std::string_view name) {
  return lookup(ctx, op::LookupAttr, {key, name});
}

std::string newAdBatchFrame(uint64_t reqID, uint64_t txn, const std::vector<AdKV>& ads, size_t from, size_t to) {
  std::string f = req(reqID, op::NewRovelBatch);
  putU64(f, txn);
  putU32(f, static_cast<uint32_t>(to - from));
  for (size_t i = from; i < to; ++i) {
    putStr(f, ads[i].Key);
    putStr(f, ads[i].Ad);
  }
  return f;
}

base::Status parseAdBatchReply(reader& body, int base, std::vector<AdReject>& rejects) {
  const uint32_t n = body.u32();
  // Each refusal takes at least 8 bytes: a count beyond that is a short frame.
  if (body.failed() || n > body.remaining() / 8) return std::unexpected(ErrShortFrame);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t idx = body.u32();
    std::string why = body.str();
    if (body.failed()) return std::unexpected(ErrShortFrame);
    // With base 64, index 3 in the frame becomes 67 for the caller. Refusals read before a short
    // one stay in rejects.
    rejects.push_back(AdReject{base + static_cast<int>(idx), std::move(why)});
  }
  return {};
}

std::pair<std::vector<AdReject>, std::optional<base::Error>> Tx::NewRovelBatch(const base::ContextPtr& ctx,
                                                                               const std::vector<AdKV>& ads) {
  std::vector<AdReject> rejects;
  if (ads.empty()) return {std::move(rejects), std::nullopt};
  auto rep = c_->callCtx(ctx, [&](uint64_t id) { return newAdBatchFrame(id, id_, ads, 0, ads.size()); });
  if (!rep) return {std::move(rejects), rep.error()};
  if (rep->status != kStatusOK) return {std::move(rejects), statusErr(rep->status, rep->body())};
  reader b = rep->body();
  // One frame holds the whole input, so its indexes are already the caller's and the base is 0.
  if (auto st = parseAdBatchReply(b, 0, rejects); !st) return {std::move(rejects), st.error()};
  return {std::move(rejects), std::nullopt};
}

std::vector<std::pair<size_t, size_t>> cutBatches(const std::vector<AdKV>& ads, int batchSize, size_t from) {
  const size_t most = batchSize < 1 ? 64 : static_cast<size_t>(batchSize);
  std::vector<std::pair<size_t, size_t>> out;
  size_t i = from;
  while (i < ads.size()) {
    const size_t start = i;
    // The first record is taken without a size check, so every round advances and an oversized
    // record gets a batch of its own. The 8 covers the length prefixes of the two strings: a
    // 10-byte key with a 90-byte text counts 108, and a batch starting with it stands at 21 + 108
    // = 129 bytes.
    size_t bytes = kBatchHead + ads[i].Key.size() + ads[i].Ad.size() + 8;
    ++i;
    while (i < ads.size() && i - start < most) {
      const size_t more = ads[i].Key.size() + ads[i].Ad.size() + 8;
      // The limit is inclusive: a frame of exactly kMaxBatchFrame bytes is still allowed.
      if (bytes + more > kMaxBatchFrame) break;
      bytes += more;
      ++i;
    }
    out.emplace_back(start, i);
  }
  return out;
}

BatchPipeline::BatchPipeline(const Tx& tx) : c_(tx.client()), id_(tx.ID()) {}

BatchPipeline::~BatchPipeline() { cancelAll(); }

void BatchPipeline::cancelAll() {
  for (auto& s : sent_) c_->cancelPending(s.call.id);
  sent_.clear();
}

base::Status BatchPipeline::Send(const base::ContextPtr& ctx, const std::vector<AdKV>& ads, size_t from, size_t to,
                                 int first) {
  auto call = c_->sendSingle(ctx, [&](uint64_t id) { return newAdBatchFrame(id, id_, ads, from, to); });
  if (!call) return std::unexpected(call.error());
  // Recorded only after a successful send, so Wait never looks for the reply to a frame that
  // failed to leave.
  sent_.push_back(inFlight{std::move(*call), first});
  return {};
}

std::pair<std::vector<AdReject>, std::optional<base::Error>> BatchPipeline::Wait(const base::ContextPtr& ctx) {
  std::vector<AdReject> rejects;
  std::optional<base::Error> firstErr;
  // Replies are taken in sending order, whatever order they arrive in, so the refusals follow the
  // batches. A failed batch sets firstErr only if it is still empty, and the loop goes on so that
  // later batches keep their refusals.
  for (size_t i = 0; i < sent_.size(); ++i) {
    std::string frame;
    const auto got = sent_[i].call.entry->take(ctx, frame);
    if (got == pending::Got::Done) {
      // The calls before i have been taken already; i and those after it are still pending and
      // must be given up here. An earlier batch failure outranks the context's error.
      for (size_t j = i; j < sent_.size(); ++j) c_->cancelPending(sent_[j].call.id);
      sent_.clear();
      return {std::move(rejects), firstErr ? *firstErr : *ctx->Err()};
    }
    if (got == pending::Got::Closed) {
      if (!firstErr) firstErr = c_->closeErr();
      continue;
    }
    auto head = respHeader(frame);
    if (!head) {
      if (!firstErr) firstErr = ErrShortFrame;
      continue;
    }
    // The reader is a view into frame, so frame must stay unchanged until the refusals are parsed.
    reader body(std::string_view(frame).substr(kRespHeadLen));
    if (head->status != kStatusOK) {
      if (!firstErr) firstErr = statusErr(head->status, body);
      continue;
    }
    if (auto st = parseAdBatchReply(body, sent_[i].first, rejects); !st && !firstErr) firstErr = st.error();
  }
  // Leaves nothing for the destructor to cancel and makes InFlight return 0.
  sent_.clear();
  return {std::move(rejects), firstErr};
}

std::pair<std::vector<AdReject>, std::optional<base::Error>> Tx::NewRovelBatchPipelined(
    const base::ContextPtr& ctx, const std::vector<AdKV>& ads, int batchSize) {
  if (ads.empty()) return {{}, std::nullopt};
  BatchPipeline p(*this);
  for (const auto& [from, to] : cutBatches(ads, batchSize)) {
    // Leaving early destroys p, which cancels the batches already sent. Cancelling only stops the
    // wait for their replies, so the server may still have applied them to the transaction, and
    // their refusals are not reported.
    if (auto st = p.Send(ctx, ads, from, to, static_cast<int>(from)); !st) return {{}, st.error()};
  }
  return p.Wait(ctx);
}

}  // namespace rovel::dbrpc
