// The watch streams of ReadOps: one task per watch, registered under its
// request id on its connection so that WatchStop and the end of the
// connection can end it.
#include "rovel/collections/store/watch.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/private_attrs.h"

namespace rovel::dbrpc {

std::string watchAdWire(const ast::RovelPtr& ad, bool includePrivate) {
  if (!ad) return "";
  ast::RovelPtr tree = ad;
  if (!includePrivate) {
    std::vector<ast::AssignmentPtr> kept;
    kept.reserve(ad->Attributes.size());
    for (const auto& a : ad->Attributes)
      if (a && !IsPrivateAttribute(a->Name)) kept.push_back(a);
    if (kept.size() != ad->Attributes.size()) tree = std::make_shared<ast::Rovel>(std::move(kept));
  }
  std::string out;
  // A record the table holds always encodes; one that does not goes out empty.
  if (!wire::EncodeInline(out, tree.get())) return "";
  return out;
}

void ReadOps::stopWatch(uint64_t conn, uint64_t id) {
  base::CancelFunc cancel;
  {
    std::lock_guard l(wmu_);
    auto it = watches_.find(conn);
    if (it != watches_.end()) {
      auto jt = it->second.find(id);
      if (jt != it->second.end()) cancel = jt->second;
    }
  }
  if (cancel) cancel();
}

size_t ReadOps::RunningWatches() {
  std::lock_guard l(wmu_);
  size_t n = 0;
  for (const auto& [conn, ws] : watches_) n += ws.size();
  return n;
}

void ReadOps::streamWatch(Request& r, const FrameWriter& w, bool wire) {
  std::string table = r.payload.str();
  std::string cursor = r.payload.str();
  auto [ctx, cancel] = base::Context::WithCancel(r.ctx);
  {
    std::lock_guard l(wmu_);
    watches_[r.conn][r.id] = cancel;
  }
  struct deregister {
    ReadOps* self;
    uint64_t conn, id;
    base::CancelFunc& cancel;
    ~deregister() {
      {
        std::lock_guard l(self->wmu_);
        auto it = self->watches_.find(conn);
        if (it != self->watches_.end()) {
          it->second.erase(id);
          if (it->second.empty()) self->watches_.erase(it);
        }
      }
      cancel();
    }
  } atEnd{this, r.conn, r.id, cancel};

  resolved res = resolveTable(table);
  if (res.kind == 0 || !res.reader) {
    w(respErr(r.id, "no such table: " + table));
    return;
  }
  auto seq = res.reader->Watch(ctx, cursor, !r.includePrivate);
  if (!seq) {
    w(respErr(r.id, seq.error().message()));
    return;
  }
  // The catch-up's frames leave together once it is synced: a session's key
  // read follows the watch over every commit since its last read, and one
  // write per event would cost a system call each.
  CorkedFrames corked(r);
  seq->Run([&](const collections::WatchEvent& ev) {
    if (!r.privileged && !ev.Key.empty() && ev.Key[0] == '\0') return true;
    std::string f = resp(r.id, kStatusItem);
    putU8(f, static_cast<uint8_t>(ev.Kind));
    putStr(f, ev.Key);
    if (wire)
      putStr(f, watchAdWire(ev.Ad, r.includePrivate));
    else
      putStr(f, ev.Ad ? adString(ev.Ad, r.includePrivate) : std::string());
    putStr(f, ev.Cursor);
    w(std::move(f));
    if (ev.Kind == collections::WatchKind::Synced) corked.off();
    return true;
  });
  corked.off();
  w(resp(r.id, kStatusEnd));
}

}  // namespace rovel::dbrpc
