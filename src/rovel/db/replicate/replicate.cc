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

class TableSink final : public Sink {
 public:
  TableSink(std::shared_ptr<db::DB> d, std::string src, std::shared_ptr<CursorStore> store, std::string cur)
      : d_(std::move(d)), src_(std::move(src)), kept_(std::move(store), std::move(cur)) {}

  base::Status Apply(Change& c) override {
    if (c.Kind == kUpsert) {
      if (!c.Ad) return {};
      c.Ad = withSrc(c.Ad, src_);
      auto tx = d_->Begin();
      tx->NewRovel(c.Key, c.Ad);
      return tx->Commit();
    }
    if (c.Kind == kDelete) {
      auto tx = d_->Begin();
      tx->DestroyRovel(c.Key);
      return tx->Commit();
    }
    if (c.Kind == kSynced) return kept_.Commit(c.Cursor);
    // A reset leaves the table as it is; gaps and unknown kinds mean nothing here.
    return {};
  }
  base::Status Commit(std::string_view cursor) override { return kept_.Commit(cursor); }
  std::string Cursor() override { return kept_.Cursor(); }

 private:
  std::shared_ptr<db::DB> d_;
  std::string src_;
  CommittedCursor kept_;
};

}  // namespace

base::Result<std::unique_ptr<Sink>> NewTableSink(std::shared_ptr<db::DB> d, std::string src,
                                                 std::shared_ptr<CursorStore> store) {
  auto cur = store->Load();
  if (!cur) return std::unexpected(cur.error());
  return std::make_unique<TableSink>(std::move(d), std::move(src), std::move(store), std::move(*cur));
}

ArchiveSink::ArchiveSink(std::shared_ptr<db::ArchiveTable> a, std::string src, std::shared_ptr<CursorStore> store,
                         std::string cur)
    : a_(std::move(a)), src_(std::move(src)), kept_(std::move(store), std::move(cur)) {}

base::Status ArchiveSink::Apply(Change& c) {
  if (c.Kind == kUpsert) {
    if (!c.Ad) return {};
    c.Ad = withSrc(c.Ad, src_);
    return a_->Append(c.Ad);
  }
  if (c.Kind == kSynced) return kept_.Commit(c.Cursor);
  if (c.Kind == kGap) {
    if (OnGap) OnGap(src_, c.FromMillis, c.ToMillis);
    return {};
  }
  // An archive keeps what it holds: deletes and resets change nothing.
  return {};
}

base::Status ArchiveSink::Commit(std::string_view cursor) { return kept_.Commit(cursor); }

std::string ArchiveSink::Cursor() { return kept_.Cursor(); }

base::Result<std::unique_ptr<ArchiveSink>> NewArchiveSink(std::shared_ptr<db::ArchiveTable> a,
                                                          std::string src, std::shared_ptr<CursorStore> store) {
  auto cur = store->Load();
  if (!cur) return std::unexpected(cur.error());
  return std::make_unique<ArchiveSink>(std::move(a), std::move(src), std::move(store), std::move(*cur));
}

}  // namespace rovel::replicate
