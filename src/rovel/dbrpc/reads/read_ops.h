// The streamed reads of tables: record queries (Query, QueryAsOf, QueryKeys,
// MatchSorted, Ordered), raw and projected record text (QueryRaw,
// QueryRawProj, QueryRawProjectRefs, QueryRawProjRefsStats), records in the
// binary record format (QueryRawWire, QueryRawWireOpts; wire_rows.h), top-k
// (TopK, TopKStats; topk.h) and top-k rows per group (TopKRows; topk_rows.h) and
// the watches (Watch, WatchWire, WatchStop), the key proofs (KeyProof; one
// reply, key_proof_ops.cc) and the reads of a few keys with the head read
// after them (KeyRead; one reply, key_read_ops.cc). Every other operation goes
// to the next operations in line.
//
// A stream reads its whole payload first (a short one is a bad request),
// applies its refusals as error frames, then sends one item frame per row as
// the table yields it and the end frame; between rows it tests, without
// waiting, whether the request was cancelled and stops sending if so.
//
// Every method may be called from many threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "rovel/ast/ast.h"
#include "rovel/dbrpc/catalog.h"
#include "rovel/dbrpc/key_proof_file.h"
#include "rovel/dbrpc/read_table.h"

namespace rovel::dbrpc {

// A name as the reads find it: a live table first, then a view (its backing
// table and, when it has one, its sealed archive), then an archive table.
struct ResolvedTable {
  int kind = 0;  // 1 table, 2 view, 3 archive, 0 none
  std::shared_ptr<CatalogTable> table;
  std::shared_ptr<CatalogArchive> archive;
  std::shared_ptr<TableReader> sealed;  // a view's sealed archive
  TableReader* reader = nullptr;        // the table's, the view's backing table's or the archive's
};
ResolvedTable resolveTableIn(Catalog* cat, std::string_view name);

class ReadOps : public Operations {
 public:
  // next serves every operation that is not a read here; null: bad request.
  ReadOps(std::shared_ptr<Catalog> cat, std::shared_ptr<Operations> next);

  void streamed(Request& r, const FrameWriter& w) override;
  std::string handle(Request& r) override;
  void connEnded(uint64_t conn) override;
  std::optional<std::string> txnTable(uint64_t id) override;
  void stopWatch(uint64_t conn, uint64_t id) override;
  // A KeyProof of a table whose proof is built and followed (key_proof_ops.cc).
  bool runsShort(uint8_t code, std::string_view payload) override;
  // The commits are next's: the hook goes on to it.
  void setProposeHook(ProposeFunc hook, bool wire) override;

  // Running watches of every connection.
  size_t RunningWatches();

  // The key proofs held, each brought to its table's head first, for a clean
  // stop to keep (key_proof_file.h); only those of tables asked about by name
  // and current at the head they give. Called once no write can land.
  std::vector<SavedKeyProof> SaveKeyProofs(const base::ContextPtr& ctx);
  // Installs the proofs a clean stop kept whose table is open at a head with
  // the sequences each was saved at, each then held at that head; the caller
  // has checked that the tables' files are as they were left. Before the
  // first request. Why each one left out was.
  std::vector<std::string> AdoptKeyProofs(std::vector<SavedKeyProof> saved);

 private:
  using resolved = ResolvedTable;
  resolved resolveTable(std::string_view name) { return resolveTableIn(cat_.get(), name); }
  // Kinds 1 and 2; otherwise the refusal is written.
  std::optional<resolved> tableRefOr(uint64_t id, uint8_t code, std::string_view name, const FrameWriter& w);

  void streamQuery(Request& r, const FrameWriter& w, uint8_t code);
  void streamMatchSorted(Request& r, const FrameWriter& w);
  void streamOrdered(Request& r, const FrameWriter& w);
  void streamQueryRaw(Request& r, const FrameWriter& w);
  void streamQueryRawProjectOpt(Request& r, const FrameWriter& w, bool chaseRefs, bool sendStats);
  void streamWatch(Request& r, const FrameWriter& w, bool wire);
  void streamQueryValues(Request& r, const FrameWriter& w);  // typed_reads.cc
  // Wire-form row streams (wire_rows.cc); hasOpts: the payload has the options word.
  void streamQueryRawWireOpt(Request& r, const FrameWriter& w, bool hasOpts);
  // Top-k (topk.cc); sendStats: end with the scan-statistics trailer.
  void streamTopKOpt(Request& r, const FrameWriter& w, bool sendStats);
  // Top-k rows per group (topk_rows.cc).
  void streamTopKRows(Request& r, const FrameWriter& w);
  // The key proof of a table (key_proof_ops.cc).
  std::string keyProofReply(Request& r);
  struct keyProofSlot;
  // A few keys' records and the head after them (key_read_ops.cc).
  std::string keyReadReply(Request& r);
  using keyProofID = std::tuple<const void*, std::string, bool, bool>;

  std::shared_ptr<Catalog> cat_;
  std::shared_ptr<Operations> next_;

  std::mutex wmu_;  // guards watches_
  std::unordered_map<uint64_t, std::unordered_map<uint64_t, base::CancelFunc>> watches_;

  std::mutex pmu_;  // guards proofs_ and proofUses_
  // One per table, key attribute and what the caller's watch shows (private
  // attributes, private keys): each is what that caller's own replay builds.
  std::map<keyProofID, std::shared_ptr<keyProofSlot>> proofs_;
  uint64_t proofUses_ = 0;

  // The head of the last key read answered on a connection, by the table's
  // store: the key proof the connection asks for next stands there where it
  // can, so that the two agree however many commits came between them. One
  // entry a bucket of connections; a newer one takes the place of an older.
  struct lastKeyRead {
    uint64_t conn = 0;
    const void* owner = nullptr;
    std::string head;
  };
  void noteKeyRead(uint64_t conn, const void* owner, const std::string& head);
  std::optional<std::string> takeKeyRead(uint64_t conn, const void* owner);
  static constexpr size_t kKeyReadHeads = 256, kKeyReadHeadLocks = 16;
  std::array<lastKeyRead, kKeyReadHeads> keyReadHeads_;
  std::array<std::mutex, kKeyReadHeadLocks> keyReadHeadMu_;  // bucket i under lock i % kKeyReadHeadLocks
};

// Key proofs built from a table's whole content in this process, so far.
uint64_t KeyProofBuilds();
// Advances of a server key proof taken without reading the watch, since
// every commit between kept the key agreement (Collection::KeysKeptBetween).
uint64_t KeyProofKeptAdvances();

// Runs hook (once for each call) between a KeyRead's records and its head
// read; null clears it. For tests that commit there.
void AfterKeyReadRecordsForTest(std::function<void()> hook);

// The record text of a reply: the bracketed form, private attributes only
// when asked for.
// A raw row's text: MyType and TargetType first, written as old-syntax string
// literals, then the lines, each ending in a line feed. Nullopt when the row
// cannot be written so that it reads back (a line feed inside a value).
std::optional<std::string> rawAdText(std::span<const std::string_view> lines, std::string_view myType,
                                     std::string_view targetType);
// A request's attribute list: an i32 count and that many strings. A count
// below zero or larger than a quarter of the bytes left (each name takes at
// least its four length bytes) fails r before anything is sized by it.
std::vector<std::string> readAttrNames(reader& r);
// The record field of a wire-form watch event: inline names, private
// attributes dropped unless asked for; empty without a record.
std::string watchAdWire(const ast::RovelPtr& ad, bool includePrivate);

}  // namespace rovel::dbrpc
