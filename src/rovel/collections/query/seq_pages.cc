/*
 * Lists one page by merging a shard's segment windows in commit order, then going on to the next
 * shard. For a shard, walkSeqPage settles a snapshot, shardRuns builds the windows and positions
 * runs on them, and nextGroup repeatedly takes the records of the lowest pending commit sequence.
 * Records past the cursor go to the query judge, whose callback moves the page's cursor and hands
 * the projected row to the visitor. Runs and groups point into the windows, so the windows must
 * outlive both.
 */
#include "rovel/collections/query/seq_pages.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "rovel/collections/format/frame.h"
#include "rovel/collections/query/raw_projected.h"
#include "rovel/collections/shard/read_failures.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/shard/walk.h"

namespace rovel::collections {

namespace {

// One window of a shard's listing and the record it is positioned on.
struct seqRun {
  const SegWindow* w = nullptr;
  std::uint32_t off = 0;  // where the walk goes on
  std::uint32_t cur = 0;
  std::uint64_t seq = 0;
  std::string_view key;
  bool ok = false;

  // Moves to the next data frame visible at snapshot with a commit sequence of
  // at least from; clears ok at the window's end or where framing stops.
  void advance(std::uint64_t snapshot, std::uint64_t from) {
    const SegWindow& win = *w;
    const std::uint64_t used = std::min<std::uint64_t>(win.used, win.data.size());
    ok = false;
    while (off < used && used - off >= kFrameHeader) {
      if (win.dmg != nullptr) {
        // A position inside a damaged range jumps to the range's end. An end that does not lie
        // ahead stops the walk, which would otherwise loop here forever.
        auto [end, inside] = win.dmg->find(off);
        if (inside) {
          if (end <= off) return;
          off = end;
          continue;
        }
      }
      const std::uint32_t len = LoadU32(win.data.data() + off + kOffFrameLen);
      // A length that is zero, unaligned, too short or past the used bytes gives no way to find
      // the next frame, so the run ends. With used 100 and off 64, a length of 40 exceeds the 36
      // bytes left.
      if (len == 0 || len % 8 != 0 || len < kMinFrame || len > used - off) return;
      const std::uint32_t at = off;
      off += len;
      if (!visibleAt(win, at, snapshot)) continue;
      const std::uint64_t s = LoadU64(win.data.data() + at + kOffSeq);
      if (s < from) continue;
      auto k = recKey(win.data, at);
      if (!k) continue;
      cur = at;
      seq = s;
      key = *k;
      ok = true;
      return;
    }
  }
};

struct groupRec {
  const SegWindow* w;
  std::uint32_t off;
  std::uint64_t seq;
  std::string_view key;
};

// Every pending record, over all runs, of the smallest pending commit
// sequence, in key byte order.
void nextGroup(std::vector<seqRun>& runs, std::uint64_t snapshot, std::uint64_t from,
               std::vector<groupRec>& list) {
  list.clear();
  std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
  bool any = false;
  for (const seqRun& r : runs) {
    if (r.ok && (!any || r.seq < low)) {
      low = r.seq;
      any = true;
    }
  }
  if (!any) return;
  for (seqRun& r : runs) {
    // One commit may put several records in one window, hence a loop rather than a single step.
    // With runs pending at 5, 3 and 3, both runs at 3 are drained and the one at 5 waits.
    // Ascending output relies on sequences not falling within a window.
    while (r.ok && r.seq == low) {
      list.push_back({r.w, r.cur, r.seq, r.key});
      r.advance(snapshot, from);
    }
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const groupRec& a, const groupRec& b) { return a.key < b.key; });
}

// The windows of one shard visible at snapshot that may hold records of
// sequence from on, with their runs positioned.
struct shardRunSet {
  WindowSet windows;
  std::vector<seqRun> runs;
};

void shardRuns(const Shard& sh, std::uint64_t snapshot, std::uint64_t from, shardRunSet& out) {
  // Runs hold pointers into the windows, so they go first.
  out.runs.clear();
  out.windows.release();
  std::vector<std::uint64_t> maxSeqs;
  {
    std::shared_lock lock(sh.mu());
    out.windows = sh.buildWindowsFromLocked(snapshot, 0);
    maxSeqs.reserve(out.windows.size());
    for (const SegWindow& w : out.windows) maxSeqs.push_back(w.seg->maxSeq());
  }
  // Index candidates and zone scopes would narrow the runs further; without
  // an index layer every kept window is walked.
  for (std::size_t k = 0; k < out.windows.size(); k++) {
    // A window whose maximum equals from is kept, because that commit may still hold keys after
    // the cursor's. A maximum of 0 rules nothing out.
    if (maxSeqs[k] != 0 && maxSeqs[k] < from) continue;
    seqRun r;
    r.w = &out.windows[k];
    // The seek may land before from, at the start of a block; advance then drops the lower
    // sequences.
    r.off = seekSeq(from, *r.w);
    out.runs.push_back(r);
  }
  for (seqRun& r : out.runs) r.advance(snapshot, from);
}

// The shard's current commit sequence, leased.
std::uint64_t freshSnapshot(const Shard& sh) {
  std::shared_lock lock(sh.mu());
  const std::uint64_t s = sh.commitSeq();
  sh.leaseSnapshotLocked(s);
  return s;
}

// The probes of an indexed plan must hold together, so one impossible probe settles it; a
// disjunctive plan needs an impossible probe in each group. For (A && B) || (C && D), A alone
// being impossible proves nothing, but A and D together do. Other plans answer false and are
// walked.
bool planNeverMatches(const readPlan& rp) {
  if (rp.indexed()) return std::any_of(rp.probes.begin(), rp.probes.end(), matchesNothing);
  if (rp.disjunctive()) {
    return std::all_of(rp.dnf.begin(), rp.dnf.end(), [](const std::vector<usableProbe>& g) {
      return std::any_of(g.begin(), g.end(), matchesNothing);
    });
  }
  return false;
}

void walkSeqPage(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                 const NameList& names, std::int64_t limit, const SeqCursor& cursor, bool redact,
                 SeqPage& page, const RawVisitor& visit) {
  // A second walk reuses the same page object, so what the last one left is dropped first.
  page = SeqPage{};
  page.Next = cursor;
  const auto nShards = static_cast<std::uint32_t>(c.shardCount());
  if (!names.empty()) {
    NameList reads = names;
    reads.push_back("MyType");
    reads.push_back("TargetType");
    recordReadsOf(c, reads);
  }
  queryPlan plan = newQueryPlan(c, q, nullptr, redact);
  if (q) {
    if (planNeverMatches(planReadQuery(c, plan))) {
      page.Next = SeqCursor{nShards, 0, 0, {}};
      return;
    }
  }
  TaskWalker judge(c, plan.scan(), false);
  rawProjector proj(c, names, false, redact);
  std::string inl;
  std::int64_t delivered = 0;
  bool stopped = false;
  // Position of the record being judged. It is set before the visit, because track copies it into
  // page.Next on a match.
  SeqCursor noted;
  // Called for each matching record: it moves the cursor and counts even when
  // the record then cannot be rendered.
  auto track = [&](std::string_view, std::string_view stored) {
    page.Next.Shard = noted.Shard;
    page.Next.Snapshot = noted.Snapshot;
    page.Next.Seq = noted.Seq;
    page.Next.Key.assign(noted.Key);
    delivered++;
    auto rec = c.wireToInlineRead(nullptr, stored, redact, inl);
    if (!rec || !proj.render(*rec)) {
      countUnreadableRecord(kReasonDecode);
      return true;
    }
    if (!visit(RawAd{proj.lines(), proj.myType(), proj.targetType()})) stopped = true;
    return !stopped;
  };

  shardRunSet set;
  std::vector<groupRec> group;
  for (std::uint32_t i = cursor.Shard; i < nShards; i++) {
    const Shard& sh = c.shard(i);
    SeqCursor pos = i == cursor.Shard ? cursor : SeqCursor{i, 0, 0, {}};
    const bool fresh = pos.Snapshot == 0;
    if (fresh) pos.Snapshot = freshSnapshot(sh);
    shardRuns(sh, pos.Snapshot, pos.Seq, set);
    // Expiry is checked after the windows are built, because reclaiming may overtake the snapshot
    // in between. A snapshot chosen here is replaced up to three times, at tries 0, 1 and 2; at 3
    // the page fails. One carried by the cursor fails at once, since a newer one would change the
    // listing midway.
    for (int tries = 0;; tries++) {
      std::uint64_t floor;
      bool expired;
      {
        std::shared_lock lock(sh.mu());
        floor = sh.gcFloor();
        // A snapshot above the shard's sequence is not one of this store's
        // (a cursor from before a reopen that lost unwritten sequences).
        expired = sh.seqCursorExpiredLocked(pos.Snapshot) || pos.Snapshot > sh.commitSeq();
      }
      if (!expired) break;
      if (!fresh || tries >= 3) {
        set.windows.release();
        // Overwrites progress made in earlier shards, so a failed page leaves the cursor where it
        // began.
        page.Next = cursor;
        page.More = false;
        page.Err = base::Error::WithCauses(
            std::string(ErrSnapshotReclaimed.message()) + " (shard " + std::to_string(i) +
                ": snapshot " + std::to_string(pos.Snapshot) + ", reclaimed through " +
                std::to_string(floor) + ")",
            {ErrSnapshotReclaimed});
        return;
      }
      pos.Snapshot = freshSnapshot(sh);
      shardRuns(sh, pos.Snapshot, pos.Seq, set);
    }
    noted.Shard = i;
    noted.Snapshot = pos.Snapshot;
    for (;;) {
      nextGroup(set.runs, pos.Snapshot, pos.Seq, group);
      if (group.empty()) break;
      for (const groupRec& g : group) {
        // The runs start at the cursor's own sequence, so keys already delivered from it are
        // dropped here. If one commit wrote a, b and c and the cursor stands on b, only c passes.
        if (g.seq == pos.Seq && !pos.Key.empty() && g.key <= std::string_view(pos.Key)) continue;
        // Checked on reaching a further record and before judging it, so More says that something
        // is left to look at, not that it matches.
        if (limit > 0 && delivered >= limit) {
          page.More = true;
          set.windows.release();
          return;
        }
        noted.Seq = g.seq;
        noted.Key = g.key;
        if (!judge.visitRef(pos.Snapshot, *g.w, g.off, track) || stopped) {
          set.windows.release();
          return;
        }
      }
    }
    set.runs.clear();
    set.windows.release();
    // The shard is finished even if nothing in it matched. Snapshot 0 makes the next shard choose
    // its own.
    page.Next = SeqCursor{i + 1, 0, 0, {}};
  }
}

SeqListing seqListing(const Collection& c, std::shared_ptr<const vm::Query> q, NameList names,
                      std::int64_t limit, SeqCursor cursor, bool redact) {
  auto page = std::make_shared<SeqPage>();
  page->Next = cursor;
  // The collection is held by reference and must outlive the rows. The cursor is moved only after
  // page->Next has copied it.
  RawSeq rows = [&c, q = std::move(q), names = std::move(names), limit,
                 cursor = std::move(cursor), redact, page](const RawVisitor& visit) {
    walkSeqPage(c, q, names, limit, cursor, redact, *page, visit);
  };
  return SeqListing{std::move(rows), std::move(page)};
}

}  // namespace

SeqListing QueryRawFromSeq(const Collection& c, std::shared_ptr<const vm::Query> q,
                           NameList names, std::int64_t limit, SeqCursor cursor) {
  return seqListing(c, std::move(q), std::move(names), limit, std::move(cursor), false);
}

SeqListing QueryRawFromSeqRedacted(const Collection& c, std::shared_ptr<const vm::Query> q,
                                   NameList names, std::int64_t limit, SeqCursor cursor) {
  return seqListing(c, std::move(q), std::move(names), limit, std::move(cursor), true);
}

}  // namespace rovel::collections
