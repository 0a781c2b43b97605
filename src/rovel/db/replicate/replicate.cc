#include "rovel/db/replicate/replicate.h"

#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "rovel/db/archive.h"
#include "rovel/db/db.h"
#include "rovel/db/settings.h"
#include "rovel/db/txn.h"
#include "rovel/record.h"

namespace rovel::replicate {

std::pair<Change, bool> ChangeFromWatch(const collections::WatchEvent& e, std::string_view src,
                                        std::uint64_t ver) {
  Change c;
  switch (e.Kind) {
    case collections::WatchKind::Upsert: c.Kind = kUpsert; break;
    case collections::WatchKind::Delete: c.Kind = kDelete; break;
    case collections::WatchKind::Reset:
      c.Kind = kReset;
      c.Reason = std::string(collections::String(e.Reason));
      break;
    case collections::WatchKind::Synced: c.Kind = kSynced; break;
    default: return {Change{}, false};
  }
  c.Src = std::string(src);
  c.Ver = ver;
  c.Key = e.Key;
  c.Ad = e.Ad;
  c.Cursor = e.Cursor;
  return {std::move(c), true};
}

// ---- cursor stores ----

base::Fs& FileCursorStore::fs() const { return fs_ ? *fs_ : base::PosixFs(); }

base::Result<std::string> FileCursorStore::Load() {
  auto b = base::ReadSmallFile(fs(), path_, kMaxBytes);
  if (!b && base::Is(b.error(), base::ErrNotFound)) return std::string();
  return b;
}

base::Status FileCursorStore::Save(std::string_view cursor) {
  if (cursor.size() > kMaxBytes)
    return std::unexpected(base::Errorf("replicate: a cursor of {} bytes is longer than the {} a cursor file holds",
                                        cursor.size(), kMaxBytes));
  return db::writeAtomic(fs(), path_, cursor, 0644);
}

base::Result<std::string> MemCursorStore::Load() {
  std::lock_guard l(mu);
  return cur;
}

base::Status MemCursorStore::Save(std::string_view cursor) {
  std::lock_guard l(mu);
  cur.assign(cursor);
  return {};
}

base::Status CommittedCursor::Commit(std::string_view cursor) {
  if (cursor.empty()) return {};
  if (auto s = store_->Save(cursor); !s) return s;
  std::lock_guard l(mu_);
  cur_.assign(cursor);
  return {};
}

std::string CommittedCursor::Cursor() {
  std::lock_guard l(mu_);
  return cur_;
}

void DurableCursor::Applied(std::string_view cursor, bool wrote) {
  if (wrote) unsynced_ = true;
  if (!cursor.empty()) applied_.assign(cursor);
}

base::Status DurableCursor::Flush() {
  if (failed_) return std::unexpected(*failed_);
  if (applied_.empty() && !unsynced_) return {};
  if (sync_) {
    if (auto s = sync_(); !s) {
      // Writes that a failed sync covered may be gone: no cursor after them
      // is committed until the next session replays them.
      failed_ = s.error();
      return s;
    }
  }
  unsynced_ = false;
  if (!applied_.empty() && applied_ != kept_.Cursor()) VELMAR_TRY(kept_.Commit(applied_));
  applied_.clear();
  return {};
}

void DurableCursor::Begin() {
  applied_.clear();
  failed_.reset();
}

namespace {

// The record with Src = src added when it has no such attribute. Records are
// shared and never change, so a record that needs it is copied.
ast::RovelPtr withSrc(const ast::RovelPtr& ad, std::string_view src) {
  for (const auto& a : ad->Attributes)
    if (a && rovel::foldCompare(a->Name, kSrcAttr) == 0) return ad;
  std::vector<ast::AssignmentPtr> attrs = ad->Attributes;
  attrs.push_back(std::make_shared<ast::AttributeAssignment>(
      std::string(kSrcAttr), std::make_shared<ast::StringLiteral>(std::string(src))));
  return std::make_shared<ast::Rovel>(std::move(attrs));
}

class TableSink final : public Sink, public Flusher, public SessionAware {
 public:
  TableSink(std::shared_ptr<db::DB> d, std::string src, std::shared_ptr<CursorStore> store, std::string cur,
            SyncFunc sync)
      : d_(std::move(d)), src_(std::move(src)), kept_(std::move(store), std::move(cur), std::move(sync)) {}

  base::Status Apply(Change& c) override {
    bool wrote = false;
    if (c.Kind == kUpsert && c.Ad) {
      c.Ad = withSrc(c.Ad, src_);
      auto tx = d_->Begin();
      tx->NewRovel(c.Key, c.Ad);
      VELMAR_TRY(tx->Commit());
      wrote = true;
    } else if (c.Kind == kDelete) {
      auto tx = d_->Begin();
      tx->DestroyRovel(c.Key);
      VELMAR_TRY(tx->Commit());
      wrote = true;
    }
    // A reset leaves the table as it is; gaps and unknown kinds mean nothing here.
    kept_.Applied(c.Cursor, wrote);
    if (c.Kind == kSynced) return kept_.Flush();
    return {};
  }
  base::Status Commit(std::string_view cursor) override { return kept_.Commit(cursor); }
  std::string Cursor() override { return kept_.Cursor(); }
  base::Status Flush() override { return kept_.Flush(); }
  void BeginSession() override { kept_.Begin(); }
  void EndSession() override { (void)kept_.Flush(); }

 private:
  std::shared_ptr<db::DB> d_;
  std::string src_;
  DurableCursor kept_;
};

}  // namespace

base::Result<std::unique_ptr<Sink>> NewTableSink(std::shared_ptr<db::DB> d, std::string src,
                                                 std::shared_ptr<CursorStore> store, SyncFunc sync) {
  auto cur = store->Load();
  if (!cur) return std::unexpected(cur.error());
  return std::make_unique<TableSink>(std::move(d), std::move(src), std::move(store), std::move(*cur),
                                     std::move(sync));
}

namespace {
SyncFunc archiveSync(const std::shared_ptr<db::ArchiveTable>& a, SyncFunc sync) {
  if (sync) return sync;
  return [a] { return a->Flush(); };
}
}  // namespace

ArchiveSink::ArchiveSink(std::shared_ptr<db::ArchiveTable> a, std::string src, std::shared_ptr<CursorStore> store,
                         std::string cur, SyncFunc sync)
    : a_(a), src_(std::move(src)), kept_(std::move(store), std::move(cur), archiveSync(a, std::move(sync))) {}

ArchiveSink::digest ArchiveSink::digestOf(const ast::RovelPtr& ad) {
  const std::string t = ad->String();
  // FNV-1a beside the library's string hash: independent enough that both
  // agreeing on different records does not happen in practice.
  std::uint64_t f = 14695981039346656037ull;
  for (unsigned char ch : t) f = (f ^ ch) * 1099511628211ull;
  return digest{std::hash<std::string>{}(t), f, t.size()};
}

namespace {
// What remembering a key costs, with the map's node and bucket.
std::size_t rememberedCost(const std::string& key) { return key.size() + 96; }
}  // namespace

bool ArchiveSink::holds(const Change& c, const digest& d) const {
  const auto it = last_.find(c.Key);
  return it != last_.end() && it->second == d;
}

base::Status ArchiveSink::Apply(Change& c) {
  bool wrote = false;
  if (c.Kind == kReset) {
    replaying_ = true;
  } else if (c.Kind == kSynced) {
    replaying_ = false;
  }
  if (c.Kind == kUpsert && c.Ad) {
    c.Ad = withSrc(c.Ad, src_);
    const digest d = digestOf(c.Ad);
    if (!(replaying_ && holds(c, d))) {
      VELMAR_TRY(a_->AppendDeferred(c.Ad));
      wrote = true;
      if (auto it = last_.find(c.Key); it != last_.end()) {
        it->second = d;
      } else if (lastBytes_ + rememberedCost(c.Key) <= kMaxRememberedBytes) {
        last_.emplace(c.Key, d);
        lastBytes_ += rememberedCost(c.Key);
      }
    }
  } else if (c.Kind == kDelete) {
    // A key deleted and made again with the same record is a new entry.
    if (last_.erase(c.Key) > 0) lastBytes_ -= rememberedCost(c.Key);
  } else if (c.Kind == kGap) {
    if (OnGap) OnGap(src_, c.FromMillis, c.ToMillis);
  }
  // An archive keeps what it holds: deletes and resets remove nothing.
  kept_.Applied(c.Cursor, wrote);
  if (c.Kind == kSynced) return kept_.Flush();
  return {};
}

base::Status ArchiveSink::Commit(std::string_view cursor) { return kept_.Commit(cursor); }

std::string ArchiveSink::Cursor() { return kept_.Cursor(); }

base::Status ArchiveSink::Flush() { return kept_.Flush(); }

void ArchiveSink::BeginSession() {
  kept_.Begin();
  replaying_ = false;
}

void ArchiveSink::EndSession() { (void)kept_.Flush(); }

base::Result<std::unique_ptr<ArchiveSink>> NewArchiveSink(std::shared_ptr<db::ArchiveTable> a, std::string src,
                                                          std::shared_ptr<CursorStore> store, SyncFunc sync) {
  auto cur = store->Load();
  if (!cur) return std::unexpected(cur.error());
  return std::make_unique<ArchiveSink>(std::move(a), std::move(src), std::move(store), std::move(*cur),
                                       std::move(sync));
}

}  // namespace rovel::replicate
