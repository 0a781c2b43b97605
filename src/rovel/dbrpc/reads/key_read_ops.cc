// KeyRead: the records stored under a few keys and the table's head cursor
// read after them, in one request. It answers what Begin, a LookupRovel per
// key, Abort and WatchHead answer together, so that a point SELECT by key
// waits for one reply instead of four.
//
// Each step is the one those requests take: the table as Begin finds it (a
// live table, not a view or an archive), the transaction redacted as Begin
// makes it for a caller without private access, each record written as
// LookupRovel writes it, and a head no older than the one WatchHead would
// read after the last record for every shard no record came from. A caller
// learns from it nothing those requests would not show it.
#include "rovel/dbrpc/reads/read_ops.h"

#include <atomic>
#include <functional>
#include <mutex>

#include "rovel/collections/shard/watch_hub.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/dbrpc/key_read.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel::dbrpc {

namespace {

std::atomic<bool> hookSet{false};
std::mutex hookMu;  // guards hook
std::function<void()> hook;

void runTestHook() {
  if (!hookSet.load(std::memory_order_acquire)) return;
  std::function<void()> h;
  {
    std::lock_guard l(hookMu);
    h = hook;
  }
  if (h) h();
}

}  // namespace

void AfterKeyReadRecordsForTest(std::function<void()> h) {
  std::lock_guard l(hookMu);
  hookSet.store(h != nullptr, std::memory_order_release);
  hook = std::move(h);
}

std::string ReadOps::keyReadReply(Request& r) {
  const std::string table = r.payload.str();
  const uint32_t n = r.payload.u32();
  if (r.payload.failed() || n > kMaxKeyReadKeys) return resp(r.id, kStatusBadRequest);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (uint32_t i = 0; i < n; i++) {
    keys.push_back(r.payload.str());
    if (r.payload.failed()) return resp(r.id, kStatusBadRequest);
  }
  auto dbt = std::dynamic_pointer_cast<DBTable>(cat_->Table(table));
  if (!dbt || !dbt->db) return respErr(r.id, "no such table: " + table);
  const std::shared_ptr<db::DB>& d = dbt->db;
  std::string f = resp(r.id, kStatusOK);
  std::string records;
  std::unique_ptr<db::Txn> tx = r.includePrivate ? d->Begin() : d->BeginRedacted();
  for (const auto& key : keys) {
    if (auto text = tx->LookupRovelOldText(key, r.includePrivate)) {
      putU8(records, 1);
      putStr(records, *text);
      continue;
    }
    auto got = tx->LookupRovel(key);
    if (!got || !*got) {
      putU8(records, 0);
      continue;
    }
    auto rec = rovel::Rovel::FromAST(*got);
    auto text = r.includePrivate ? rovel::MarshalOldWithPrivate(*rec) : rovel::MarshalOld(*rec);
    if (!text) return respErr(r.id, text.error().message());
    putU8(records, 1);
    putStr(records, *text);
  }
  // The head names the shards read at the snapshots the records came from,
  // so that the records are the table's at the head even when commits came
  // since, and the others as read after the records, as a WatchHead sent
  // after them would read them. A snapshot sees a durable commit only once
  // it is synced, so the head waits for no sync in flight.
  const std::map<std::size_t, std::uint64_t> readAt = tx->SnapshotSeqs();
  tx->Abort();
  runTestHook();
  const base::Result<std::string> head = d->ReadCursor(readAt);
  if (!head) return respErr(r.id, head.error().message());
  noteKeyRead(r.conn, d.get(), *head);
  putStr(f, *head);
  putU32(f, n);
  f += records;
  return f;
}

}  // namespace rovel::dbrpc
