#include "server/federate/table_sink.h"

#include <utility>
#include <vector>

#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/record.h"
#include "server/federate/cursor_store.h"
#include "server/federate/hub_key.h"
#include "server/federate/literals.h"
#include "server/federate/metrics.h"
#include "server/federate/record_attrs.h"

namespace federate {

namespace {

constexpr std::string_view kHubReceivedAttr = "HubReceivedTime";

// Equal in the record language's sense (canonical order, names without
// regard to case). A row read back lists its attributes as they were
// written, so a positional pass settles the usual replay without building
// either record's canonical order; any difference there is decided by the
// full comparison (a name written twice may hide an earlier value).
bool sameRecord(const rovel::ast::RovelPtr& a, const rovel::ast::RovelPtr& b) {
  const auto& x = a->Attributes;
  const auto& y = b->Attributes;
  bool positional = x.size() == y.size();
  for (std::size_t i = 0; positional && i < x.size(); i++)
    positional = x[i] && y[i] && rovel::foldCompare(x[i]->Name, y[i]->Name) == 0 &&
                 rovel::exprEqual(x[i]->Value.get(), y[i]->Value.get());
  if (positional) return true;
  auto va = rovel::Rovel::NewView(a);
  auto vb = rovel::Rovel::NewView(b);
  return rovel::Rovel::Equal(va.get(), vb.get());
}

std::optional<std::int64_t> intAttr(const rovel::Rovel& r, std::string_view name) {
  return r.EvaluateAttrInt(name);
}

// The series of vec under labels, looked up on first use (a series shows
// in the exposition only once it has been counted into) and kept in slot.
void add(Metrics* m, std::shared_ptr<metrics::Counter>& slot, metrics::CounterVec Metrics::*vec,
         std::initializer_list<std::string_view> labels, double n = 1) {
  if (!m) return;
  if (!slot) slot = (m->*vec).WithLabelValues(labels);
  slot->Add(n);
}

}  // namespace

tableSink::tableSink(std::shared_ptr<rovel::db::DB> tbl, std::string table, std::string jobqd,
                     std::shared_ptr<rovel::replicate::CursorStore> store, std::shared_ptr<Metrics> metrics,
                     NowFunc now, std::function<void()> onReset, std::string cur)
    : commit([](rovel::db::Txn& t) { return t.Commit(); }),
      tbl_(std::move(tbl)),
      table_(std::move(table)),
      jobqd_(std::move(jobqd)),
      store_(std::move(store)),
      metrics_(std::move(metrics)),
      now_(now ? std::move(now) : NowFunc([] { return std::chrono::system_clock::now(); })),
      onReset_(std::move(onReset)),
      cur_(std::move(cur)) {}

tableSink::~tableSink() { abandon(); }

base::Result<std::unique_ptr<tableSink>> tableSink::newTableSink(
    std::shared_ptr<rovel::db::DB> tbl, std::string table, std::string jobqd,
    std::shared_ptr<rovel::replicate::CursorStore> store, std::shared_ptr<Metrics> metrics, NowFunc now,
    std::function<void()> onReset) {
  auto cur = store->Load();
  if (!cur) return std::unexpected(cur.error());
  return std::unique_ptr<tableSink>(new tableSink(std::move(tbl), std::move(table), std::move(jobqd),
                                                  std::move(store), std::move(metrics), std::move(now),
                                                  std::move(onReset), std::move(*cur)));
}

rovel::ast::RovelPtr tableSink::lookupBelow(const std::string& key) const {
  if (flying_)
    if (auto it = flying_->find(key); it != flying_->end()) return it->second;
  auto held = tbl_->LookupRovel(key);
  return held ? *held : nullptr;
}

rovel::ast::RovelPtr tableSink::lookup(const std::string& key) const {
  if (auto it = open_.find(key); it != open_.end()) return it->second;
  return lookupBelow(key);
}

base::Status tableSink::settle() {
  if (!inflight_.valid()) return {};
  base::Status s = inflight_.get();
  // Committed, its writes are the table's; failed, they are nobody's.
  flying_.reset();
  return s;
}

base::Status tableSink::commitBatch(rovel::db::Txn& t) {
  if (auto s = commit(t); !s)
    return std::unexpected(
        base::Error::Wrap("federate: committing " + table_ + " batch from " + jobqd_, s.error()));
  return {};
}

base::Status tableSink::saveCursor(std::string_view cursor) {
  if (cursor.empty()) return {};
  VELMAR_TRY(store_->Save(cursor));
  std::lock_guard l(mu_);
  cur_.assign(cursor);
  return {};
}

base::Status tableSink::handOver(bool wait) {
  // The batch before must have committed before this one's transaction
  // begins: a transaction that touched its keys first would conflict with it.
  VELMAR_TRY(settle());
  std::unique_ptr<rovel::db::Txn> t;
  if (opened_) {
    t = tbl_->Begin();
    for (const auto& [k, rec] : open_) {
      if (rec)
        t->NewRovel(k, rec);
      else
        t->DestroyRovel(k);
    }
  }
  auto batch = std::make_shared<const Batch>(std::exchange(open_, Batch()));
  opened_ = false;
  pending_ = 0;
  std::string cur = std::exchange(nextCur_, std::string());
  if (!t && cur.empty()) return {};
  // The cursor is saved only once every write up to it has committed.
  auto run = [this, t = std::move(t), cur = std::move(cur)]() -> base::Status {
    if (t) VELMAR_TRY(commitBatch(*t));
    return saveCursor(cur);
  };
  if (wait || !commitBehind) return run();
  flying_ = std::move(batch);
  inflight_ = std::async(std::launch::async, std::move(run));
  return {};
}

void tableSink::abandon() {
  if (auto s = settle(); !s && !failed_) failed_ = s.error();
  open_.clear();
  opened_ = false;
  pending_ = 0;
  nextCur_.clear();
}

void tableSink::fail(const base::Error& err) {
  abandon();
  if (!failed_) failed_ = err;
}

base::Status tableSink::Apply(rovel::replicate::Change& c) {
  if (failed_)
    return std::unexpected(
        base::Error::Wrap("federate: " + table_ + " from " + jobqd_ + ": a batch failed this session", *failed_));
  auto s = apply(c);
  if (!s) fail(s.error());
  return s;
}

base::Status tableSink::apply(const rovel::replicate::Change& c) {
  using namespace rovel::replicate;
  if (c.Kind == kSynced) {
    VELMAR_TRY(handOver(true));
    if (resetting_) {
      VELMAR_TRY(sweep());
      resetting_ = false;
      touched_.clear();
    }
    catchup_ = false;
    if (!c.Cursor.empty()) nextCur_ = c.Cursor;
    if (nextCur_.empty()) return {};
    std::string cur = std::exchange(nextCur_, std::string());
    return saveCursor(cur);
  }
  if (c.Kind == kReset) {
    VELMAR_TRY(handOver(true));
    VELMAR_TRY(clearCursor(*store_, mu_, cur_));
    touched_.clear();
    resetting_ = true;
    catchup_ = true;
    add(metrics_.get(), resets_, &Metrics::Resets, {table_, jobqd_});
    if (onReset_) onReset_();
  } else if (c.Kind == kDelete) {
    std::string hk = HubKey(jobqd_, c.Key);
    opened_ = true;
    if (lookup(hk)) {
      // A key only this batch wrote is simply not written.
      if (lookupBelow(hk))
        open_[hk] = nullptr;
      else
        open_.erase(hk);
      pending_++;
      add(metrics_.get(), appliedDelete_, &Metrics::EventsApplied, {table_, jobqd_, kKindDelete});
    }
  } else if (c.Kind == kUpsert) {
    if (c.Ad) {
      VELMAR_TRY(upsert(c.Key, c.Ad));
    } else {
      undecodable(c.Key);
    }
  }
  if (!c.Cursor.empty()) nextCur_ = c.Cursor;
  if (pending_ >= kBatchWrites) return handOver(false);
  return {};
}

base::Status tableSink::upsert(std::string_view key, const rovel::ast::RovelPtr& record) {
  std::string hk = HubKey(jobqd_, key);
  std::vector<rovel::ast::AssignmentPtr> attrs = record->Attributes;
  setAttr(attrs, kJobqdNameAttr, std::make_shared<rovel::ast::StringLiteral>(jobqd_));
  if (resetting_) touched_.insert(hk);
  opened_ = true;
  if (table_ == "syncstatus") stampHeartbeat(hk, attrs);
  auto row = std::make_shared<rovel::ast::Rovel>(std::move(attrs));
  if (catchup_) {
    if (auto held = lookup(hk)) {
      if (sameRecord(held, row)) {
        add(metrics_.get(), identical_, &Metrics::IdenticalSkips, {table_, jobqd_});
        return {};
      }
    }
  }
  open_[hk] = std::move(row);
  pending_++;
  add(metrics_.get(), appliedUpsert_, &Metrics::EventsApplied, {table_, jobqd_, kKindUpsert});
  return {};
}

void tableSink::stampHeartbeat(std::string_view hubKey, std::vector<rovel::ast::AssignmentPtr>& attrs) {
  auto held = lookup(std::string(hubKey));
  if (held) {
    auto row = rovel::Rovel::NewView(held);
    auto rec = rovel::Rovel::NewView(std::make_shared<rovel::ast::Rovel>(attrs));
    auto rs = intAttr(*row, "HeartbeatSeq"), ns = intAttr(*rec, "HeartbeatSeq");
    auto rt = intAttr(*row, "HeartbeatTime"), nt = intAttr(*rec, "HeartbeatTime");
    auto got = intAttr(*row, kHubReceivedAttr);
    if (rs && ns && rt && nt && *rs == *ns && *rt == *nt && got) {
      setAttr(attrs, kHubReceivedAttr, std::make_shared<rovel::ast::IntegerLiteral>(*got));
      return;
    }
  }
  if (catchup_) {
    deleteAttr(attrs, kHubReceivedAttr);
    return;
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  setAttr(attrs, kHubReceivedAttr, std::make_shared<rovel::ast::IntegerLiteral>(static_cast<std::int64_t>(secs)));
}

void tableSink::undecodable(std::string_view key) {
  if (resetting_) touched_.insert(HubKey(jobqd_, key));
  add(metrics_.get(), undecodable_, &Metrics::Undecodable, {table_, jobqd_});
}

base::Status tableSink::sweep() {
  auto seq = tbl_->KeysWhere(jobqdConstraint(jobqd_));
  if (!seq) return std::unexpected(seq.error());
  std::vector<std::string> gone;
  (*seq)([&](const std::string& k) {
    if (!touched_.contains(k)) gone.push_back(k);
    return true;
  });
  for (std::size_t at = 0; at < gone.size(); at += kSweepGroup) {
    auto t = tbl_->Begin();
    std::size_t end = std::min(gone.size(), at + kSweepGroup);
    for (std::size_t k = at; k < end; k++) t->DestroyRovel(gone[k]);
    if (auto s = commit(*t); !s)
      return std::unexpected(
          base::Error::Wrap("federate: sweeping " + table_ + " rows of " + jobqd_, s.error()));
  }
  add(metrics_.get(), phantoms_, &Metrics::PhantomDeletes, {table_, jobqd_}, static_cast<double>(gone.size()));
  return {};
}

bool tableSink::committing() const {
  return inflight_.valid() && inflight_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

base::Status tableSink::Flush() {
  if (failed_) return std::unexpected(*failed_);
  // While the batch before is still committing, this one stays open and
  // goes at the next tick (or when full, or at the session's end): waiting
  // here would stop the stream for the commit's whole length.
  if (commitBehind && committing()) return {};
  auto s = handOver(false);
  if (!s) fail(s.error());
  return s;
}

base::Status tableSink::Commit(std::string_view cursor) {
  if (cursor.empty()) return {};
  // A cursor saved before the commit in flight ends could be overwritten by
  // that batch's older one.
  if (auto s = settle(); !s) {
    fail(s.error());
    return s;
  }
  return saveCursor(cursor);
}

std::string tableSink::Cursor() {
  std::lock_guard l(mu_);
  return cur_;
}

void tableSink::BeginSession() {
  abandon();
  failed_.reset();
  catchup_ = true;
}

void tableSink::EndSession() {
  // The last flush may have left the batch open behind a commit in flight.
  if (commitBehind && !failed_)
    if (auto s = handOver(true); !s) fail(s.error());
  if (auto s = settle(); !s) fail(s.error());
  resetting_ = false;
  touched_.clear();
}

base::Status tableSink::ApplyUndecodable(rovel::replicate::Change& c, const base::Error&) {
  rovel::replicate::Change u = c;
  u.Kind = std::string(rovel::replicate::kUpsert);
  u.Ad = nullptr;
  return Apply(u);
}

}  // namespace federate
