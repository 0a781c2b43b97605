// The client side of the reads inside a server-side transaction.
#include "rovel/dbrpc/client/tx.h"

namespace rovel::dbrpc {

namespace {

// An older server answers the operations it lacks with a bad request.
base::Error txnReadErr(const base::Error& e) {
  // Only a bad request is translated; other errors pass through unchanged, so a lost connection is
  // not mistaken for a missing feature.
  if (base::Is(e, ErrBadRequest)) return ErrTxnReadsUnsupported;
  return e;
}

}  // namespace

std::pair<std::vector<std::string>, std::optional<base::Error>> Tx::Query(const base::ContextPtr& ctx,
                                                                          std::string_view constraint, int limit) {
  std::vector<std::string> out;
  // The callback always returns true, so the collecting never stops the stream itself, and what
  // arrived before a failure is still in out.
  auto st = QueryStream(ctx, constraint, limit, [&](std::string_view text) {
    out.emplace_back(text);
    return true;
  });
  if (!st) return {std::move(out), st.error()};
  return {std::move(out), std::nullopt};
}

base::Status Tx::QueryStream(const base::ContextPtr& ctx, std::string_view constraint, int limit,
                             const std::function<bool(std::string_view text)>& fn) {
  auto st = c_->streamEachTrailer(
      ctx,
      [&](uint64_t id) {
        std::string f = req(id, op::TxnQuery);
        putU64(f, id_);
        // The limit travels to the server as given, zero and negative values included; nothing
        // here counts the items.
        putI32(f, limit);
        putStr(f, constraint);
        return f;
      },
      fn);
  if (!st) return std::unexpected(txnReadErr(st.error()));
  return {};
}

std::pair<std::vector<std::string>, std::optional<base::Error>> Tx::KeysWhere(const base::ContextPtr& ctx,
                                                                              std::string_view constraint) {
  std::vector<std::string> keys;
  // On failure, keys holds what arrived before it and is returned beside the error. On success the
  // full list comes from the result instead.
  auto got = c_->streamCtx(
      ctx,
      [&](uint64_t id) {
        std::string f = req(id, op::TxnQueryKeys);
        putU64(f, id_);
        putStr(f, constraint);
        return f;
      },
      &keys);
  if (!got) return {std::move(keys), txnReadErr(got.error())};
  return {std::move(*got), std::nullopt};
}

}  // namespace rovel::dbrpc
