// The running state of one watch (watch.h): catch-up from the cursor
// (collection_watch.cc) and live delivery (watch_live.cc). Private to the
// store; one object per run, used by the consumer's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/shard/delete_log.h"
#include "rovel/collections/store/watch.h"
#include "rovel/collections/shard/watch_hub.h"
#include "rovel/collections/shard/window.h"

namespace rovel::collections {

class WatchRun {
 public:
  WatchRun(Collection& c, base::ContextPtr ctx, bool keyless, const WatchVisitor& visit)
      : c_(c), ctx_(std::move(ctx)), keyless_(keyless), visit_(visit) {}
  void run(std::string_view cursor);
  // Collection::ReplayCurrent.
  std::optional<std::string> replay(std::size_t threads, const ReplayVisitor& visit,
                                    const ReplayPeek* peek);

 private:
  struct Plan {
    bool reset = false;
    WatchResetReason reason = WatchResetReason::None;
    std::vector<std::vector<DelEntry>> dels;  // per shard, when not reset
    std::vector<WindowSet> windows;           // per shard, append-only stores
  };
  // Lower-cased attribute name -> text of its expression.
  using Sig = std::map<std::string, std::string>;

  // Sets to_ to every shard's present sequence and syncs each up to it;
  // seedParents: a live watch's parent signatures too, from the same snapshot.
  void snapshotHead(bool seedParents);
  Plan planCatchup(const std::vector<std::uint64_t>& from, WatchResetReason start);
  bool runCatchup(Plan& plan, const std::vector<std::uint64_t>& from);
  bool catchupUpserts(std::size_t i, std::uint64_t from, std::uint64_t to,
                      const WindowSet* given, std::vector<std::uint64_t>* cur);
  // catchupUpserts over one of shard i's windows; the frames from the one at
  // start up to end only, for a replay that shares the window out.
  bool catchupWindow(std::size_t i, std::uint64_t from, std::uint64_t to, const SegWindow& w,
                     std::vector<std::uint64_t>* cur, std::uint32_t start = 0, std::uint32_t end = UINT32_MAX);
  bool catchupDeletes(const std::vector<DelEntry>& dels);
  void liveImmediate();
  void liveCoalesced();
  // false when the consumer stopped.
  bool deliver(const WatchEvent& ev);
  bool deliverLive(const RawEvent& ev, std::uint64_t stamp, bool withCursor);
  std::vector<RawEvent> fanoutChildren(const RawEvent& parent);
  void seedParentSig(const Shard::Snapshot& snap);
  Sig nonPrivateSig(const ast::Rovel& rec) const;
  // The record of body for key as a watcher sees it (parent merged in);
  // null for a structural key or a body that does not decode.
  ast::RovelPtr watchAdAs(std::string_view key, std::string_view body, const Codec* codec) const;
  bool hidden(std::string_view key) const { return c_.isStructural_ && c_.isStructural_(key); }
  bool isParentChange(const RawEvent& ev) const { return !ev.deleted && ev.key && hidden(*ev.key); }
  std::string cursorOf(const std::vector<std::uint64_t>& seqs) const {
    return encodeCursor(c_.hub_->epoch(), seqs);
  }

  Collection& c_;
  base::ContextPtr ctx_;
  const bool keyless_;
  const WatchVisitor& visit_;
  // The replay's peek with the shard it walks; null elsewhere.
  const ReplayPeek* peek_ = nullptr;
  std::size_t peekPart_ = 0;  // the replay's part that peek_ is told of
  std::shared_ptr<Watcher> w_;
  std::vector<std::uint64_t> to_, pos_;
  std::unordered_map<std::string, Sig> sigs_;
};

}  // namespace rovel::collections
