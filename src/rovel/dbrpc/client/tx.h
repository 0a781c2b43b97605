// Client transactions and record writes: a server-side transaction on one
// table (Tx), writes inside it one record at a time or in batches (one frame,
// or many frames in flight at once), reads of its view of one record, plain
// and idempotent commits, abort, and the one-shot delete by constraint.
//
// A Tx may be used from several threads; each call is independent, so calls
// that depend on each other must be made one after another.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/dbrpc/client/client.h"

namespace rovel {
class Rovel;
}

namespace rovel::dbrpc {

// One record to insert: its key and its text in the old line syntax.
struct AdKV {
  std::string Key;
  std::string Ad;
};

// One record to insert in wire form: its key and the record.
struct AdWire {
  std::string Key;
  std::shared_ptr<const rovel::Rovel> Ad;
};

// A record the server refused: its position in the caller's input and why.
struct AdReject {
  int Index = 0;
  std::string Err;
  base::Error Cause() const { return ServerError{Err}.Error(); }
};

// A server without the reads inside a transaction.
inline const base::Error ErrTxnReadsUnsupported =
    base::Error::Sentinel("dbrpc: server does not support transaction-scoped reads");

// The table of the operations without a table argument.
inline constexpr std::string_view kDefaultTable = "ads";

// The largest NewRovelBatch frame a pipelined write builds.
inline constexpr size_t kMaxBatchFrame = 1'044'480;

struct Lookup {
  std::string Text;
  bool Found = false;
};

class Tx;

// Insert frames of one transaction sent as they are ready, without waiting
// for their replies; Wait reads every reply at once. A pipeline belongs to
// one thread; a frame not yet answered is cancelled when the pipeline goes.
class BatchPipeline {
 public:
  explicit BatchPipeline(const Tx& tx);
  ~BatchPipeline();
  BatchPipeline(const BatchPipeline&) = delete;
  BatchPipeline& operator=(const BatchPipeline&) = delete;

  // Sends ads[from, to) as one NewRovelBatch frame; first is the index of
  // ads[from] in the caller's numbering of the refusals.
  [[nodiscard]] base::Status Send(const base::ContextPtr& ctx, const std::vector<AdKV>& ads, size_t from, size_t to,
                                  int first);
  // The refusals of every frame sent, with the first failure; afterwards
  // nothing is in flight.
  [[nodiscard]] std::pair<std::vector<AdReject>, std::optional<base::Error>> Wait(const base::ContextPtr& ctx);
  size_t InFlight() const { return sent_.size(); }

 private:
  struct inFlight {
    StreamCall call;
    int first = 0;
  };
  void cancelAll();

  std::shared_ptr<Client> c_;
  uint64_t id_;
  std::vector<inFlight> sent_;
};

class Tx {
 public:
  Tx(std::shared_ptr<Client> c, uint64_t id) : c_(std::move(c)), id_(id) {}
  uint64_t ID() const { return id_; }
  const std::shared_ptr<Client>& client() const { return c_; }

  // None, a ConflictError (with the keys in the server's order) or the failure.
  [[nodiscard]] base::Status Commit(const base::ContextPtr& ctx);
  [[nodiscard]] base::Status CommitIdempotent(const base::ContextPtr& ctx, std::string_view key);
  // Fails only when the call itself failed.
  [[nodiscard]] base::Status Abort(const base::ContextPtr& ctx);
  // Ends a transaction that wrote nothing without waiting for the reply:
  // the connection's next request is served after it, and the reply, when it
  // comes, finds no call and is dropped.
  void AbortUnanswered(const base::ContextPtr& ctx);
  // One write (NewRovel, SetAttribute or DestroyRovel with its fields) and
  // the Commit sent together, without waiting for the write's reply between
  // them: the server runs both in its reading loop, in order. A refused write
  // leaves the transaction as it was, so its Commit commits nothing; the
  // write's refusal is the answer then, else the Commit's. The write is sent
  // under writeCtx, the Commit under ctx.
  [[nodiscard]] base::Status WriteAndCommit(const base::ContextPtr& writeCtx, const base::ContextPtr& ctx, op o,
                                            std::initializer_list<std::string_view> fields);

  [[nodiscard]] base::Status NewRovel(const base::ContextPtr& ctx, std::string_view key, std::string_view text);
  [[nodiscard]] base::Status DestroyRovel(const base::ContextPtr& ctx, std::string_view key);
  [[nodiscard]] base::Status SetAttribute(const base::ContextPtr& ctx, std::string_view key, std::string_view name,
                                          std::string_view value);
  [[nodiscard]] base::Status DeleteAttribute(const base::ContextPtr& ctx, std::string_view key,
                                             std::string_view name);

  [[nodiscard]] base::Result<Lookup> LookupRovel(const base::ContextPtr& ctx, std::string_view key);
  [[nodiscard]] base::Result<Lookup> LookupAttr(const base::ContextPtr& ctx, std::string_view key,
                                                std::string_view name);

  // The records (their bracketed text) and keys matching constraint as the
  // transaction sees them: its snapshot's committed ones, then its own
  // writes (txn_reads_client.cc). limit 0 or less: all. Query and KeysWhere
  // return the items read before a failure beside it; QueryStream stops
  // without error when fn returns false.
  [[nodiscard]] std::pair<std::vector<std::string>, std::optional<base::Error>> Query(
      const base::ContextPtr& ctx, std::string_view constraint, int limit);
  [[nodiscard]] base::Status QueryStream(const base::ContextPtr& ctx, std::string_view constraint, int limit,
                                         const std::function<bool(std::string_view text)>& fn);
  [[nodiscard]] std::pair<std::vector<std::string>, std::optional<base::Error>> KeysWhere(
      const base::ContextPtr& ctx, std::string_view constraint);

  // Inserts in the binary record format, so that every value arrives as held
  // (wire_writes_client.cc). A server that does not take them gives an error
  // that passes base::Is for ErrWireWritesUnsupported. An empty batch sends
  // nothing.
  [[nodiscard]] base::Status NewRovelWire(const base::ContextPtr& ctx, std::string_view key,
                                          const rovel::Rovel& ad);
  [[nodiscard]] std::pair<std::vector<AdReject>, std::optional<base::Error>> NewRovelBatchWire(
      const base::ContextPtr& ctx, const std::vector<AdWire>& ads);

  // One frame for all records; an empty input sends nothing.
  [[nodiscard]] std::pair<std::vector<AdReject>, std::optional<base::Error>> NewRovelBatch(
      const base::ContextPtr& ctx, const std::vector<AdKV>& ads);
  // Batches of at most batchSize records (below 1: 64) and kMaxBatchFrame
  // bytes, all in flight together; refusals of every batch answered, with the
  // first failure.
  [[nodiscard]] std::pair<std::vector<AdReject>, std::optional<base::Error>> NewRovelBatchPipelined(
      const base::ContextPtr& ctx, const std::vector<AdKV>& ads, int batchSize);

 private:
  base::Status simple(const base::ContextPtr& ctx, op o, std::initializer_list<std::string_view> fields);
  base::Status commitCall(const base::ContextPtr& ctx, op o, std::optional<std::string_view> token);
  base::Result<Lookup> lookup(const base::ContextPtr& ctx, op o, std::initializer_list<std::string_view> fields);

  std::shared_ptr<Client> c_;
  uint64_t id_ = 0;
};

[[nodiscard]] base::Result<Tx> BeginTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                          std::string_view table);
[[nodiscard]] inline base::Result<Tx> Begin(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx) {
  return BeginTable(c, ctx, kDefaultTable);
}
// BeginTable in two halves, for a caller that sends other requests before
// it needs the transaction: the Begin leaves at once, BegunOf takes its
// reply.
[[nodiscard]] base::Result<StreamCall> SendBeginTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                      std::string_view table);
[[nodiscard]] base::Result<Tx> BegunOf(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                       const StreamCall& call);
// The number of records deleted.
[[nodiscard]] base::Result<int32_t> DeleteWhereTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                     std::string_view table, std::string_view constraint);
[[nodiscard]] inline base::Result<int32_t> DeleteWhere(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                       std::string_view constraint) {
  return DeleteWhereTable(c, ctx, kDefaultTable, constraint);
}

// The NewRovelBatch frame of ads[from, to) in transaction txn.
std::string newAdBatchFrame(uint64_t reqID, uint64_t txn, const std::vector<AdKV>& ads, size_t from, size_t to);
// Appends the refusals of one reply body, each at base + its index in the frame.
[[nodiscard]] base::Status parseAdBatchReply(reader& body, int base, std::vector<AdReject>& rejects);
// The batch boundaries of a pipelined write of ads[from, end): [start, end)
// pairs of at most batchSize records (below 1: 64) and kMaxBatchFrame bytes,
// a larger record alone.
std::vector<std::pair<size_t, size_t>> cutBatches(const std::vector<AdKV>& ads, int batchSize, size_t from = 0);

}  // namespace rovel::dbrpc
