// Change watches, read side: a watch turns a cursor into a sequence of
// events. It first catches up from the cursor to a consistent snapshot of the
// store (the deletions and the current records changed since the cursor, or,
// when the cursor cannot be continued, a reset naming why followed by every
// current record), then reports that it is synced, then delivers committed
// changes as they happen, one by one or coalesced per key over a period,
// until the consumer stops, the context ends or the watcher falls behind
// (the lagged event: resume from the last cursor with a new watch).
//
// In a store whose keys have parents, parents are never delivered
// themselves, children carry their parent's attributes, and a live change of
// a parent's inherited attributes is delivered as changes of its children.
//
// A watch runs in the task that iterates it and starts no task of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/shard/watch_hub.h"

namespace rovel::collections {

class Collection;

struct WatchEvent {
  WatchKind Kind = WatchKind::Upsert;
  std::string Key;   // upserts and deletes
  ast::RovelPtr Ad;  // upserts
  // Resumes just after this event; empty where the event is no safe resume
  // point (a consumer that stops there resumes from its previous cursor).
  std::string Cursor;
  // The commit's publication stamp (live changes), the watermark (synced),
  // else 0.
  std::uint64_t Stamp = 0;
  WatchResetReason Reason = WatchResetReason::None;
};

// Answers false to stop the watch.
using WatchVisitor = std::function<bool(const WatchEvent&)>;
// The same for Collection::ReplayCurrent, told which of the replay's parts
// (below its thread count) takes the event: every event of one key goes to
// one part, and one part's calls never run at once; several parts' do.
using ReplayVisitor = std::function<bool(std::size_t part, const WatchEvent&)>;
// Shown each current record's stored bytes (decompressed, in the store's name
// form) before ReplayCurrent decodes it, for a caller that needs one attribute
// and can often read it from the bytes: kTaken when it did (the record is not
// decoded or visited), kDecode to have it decoded and visited as usual, kStop
// to end the replay as a visitor answering false would.
enum class PeekVerdict : std::uint8_t { kTaken, kDecode, kStop };
using ReplayPeek = std::function<PeekVerdict(std::size_t part, std::string_view key, std::string_view record)>;

// A watch not yet started. Run it once; the store must outlive the run.
class WatchSeq {
 public:
  WatchSeq(Collection* c, base::ContextPtr ctx, std::string cursor, bool keyless)
      : c_(c), ctx_(std::move(ctx)), cursor_(std::move(cursor)), keyless_(keyless) {}
  // Runs the watch in this thread. It ends when visit answers false, when the
  // context ends while it waits for live changes, or after a lagged event;
  // never with an error.
  void Run(const WatchVisitor& visit) const;

 private:
  Collection* c_;
  base::ContextPtr ctx_;
  std::string cursor_;
  bool keyless_;
};

}  // namespace rovel::collections
