// Bringing a mutable shard's key directory back from its segments at open, and
// the extent walks that decide how much of a segment's arena is served after a
// crash.
//
// The rebuild walks every frame, finds the newest sound version of each key,
// sets aside frames that fail their checksum where two versions meet, checks
// every supersession mark against the frames actually on disk (a mark naming
// no newer frame of its key is a lost commit or a flipped bit: it is undone, or
// recomputed when a newer frame exists), replays delete markers whose effect
// did not reach the disk, marks orphaned live versions superseded, and builds
// the directory and the hash chains anew. The chain fields and sup words are
// outside the frame checksum, so nothing is taken from them unchecked.
//
// After a crash a segment's arena may hold frames past its sound prefix (a torn
// frame, or pages of an unsynced write that reached the disk in part). They are
// never served, and new appends must never interleave with them: the commit
// sequence is raised past every sound frame found there, and a last segment
// whose tail is not clean gets no further appends (the next write starts a new
// segment).
//
// Everything here runs on the opening task before the shard is shared; the
// caller holds the shard's write lock. Pure walkers may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/shard/hasher.h"
#include "rovel/collections/persist/open_pool.h"
#include "rovel/collections/shard/segment_sidecars.h"
#include "rovel/collections/shard/txn_mark.h"

namespace rovel::collections {

class Segment;
class Shard;

// The sound prefix of an arena: its length, its frame count, and whether it
// ended at a bad frame (false at a zero frame length or the arena's end).
struct RecoveryExtent {
  std::uint64_t len = 0;
  std::uint64_t frames = 0;
  bool badFrame = false;
};
[[nodiscard]] RecoveryExtent recoveryExtent(std::string_view arena);

// Whether every frame of arena up to used verifies, the recorded damage spans
// (sorted) jumped over. An extent a clean close recorded is trusted only then:
// damage since then inside it would otherwise be served unnoticed.
// onFrame is called with each frame's offset and length once it verified,
// for what else the opener reads from the frames while they are at hand.
[[nodiscard]] bool extentFramesSound(std::string_view arena, std::uint64_t used,
                                     const std::vector<DamageSet::Span>& damage,
                                     const std::function<void(std::uint64_t, std::uint32_t)>& onFrame = {});

// Whether any byte of arena from `from` on is not zero.
[[nodiscard]] bool tailDirty(std::string_view arena, std::uint64_t from);
// The largest commit sequence of a sound frame (length and checksum) found at
// or after `from` by resynchronising past broken framing; 0 when none.
[[nodiscard]] std::uint64_t surveyMaxSeq(std::string_view arena, std::uint64_t from);

// One place where a walk gave up on a segment's framing, or a frame was set
// aside as damage.
using DamageStop = OpenDamageStop;
inline constexpr std::size_t kMaxDamageStops = 32;

struct RebuildReport {
  std::uint64_t FramesWalked = 0;
  std::uint64_t Passes = 0;
  std::uint64_t SupersessionsUndone = 0;  // marks naming no newer frame of their key
  std::uint64_t MarksRecomputed = 0;      // marks naming a wrong newer frame
  std::uint64_t DeletesReplayed = 0;
  std::uint64_t OrphansSuperseded = 0;    // live versions that lost to a newer one
  std::uint64_t DamagedRecords = 0;
  std::uint64_t FramingCuts = 0;
  std::uint64_t ChainLinksRepaired = 0;
  std::uint64_t UnfinishedTxnFrames = 0;  // frames of unfinished transactions left out
  bool NewSegmentStarted = false;
  std::vector<DamageStop> DamageStops;  // at most kMaxDamageStops
  // Records not loaded: damaged ones and sound ones past damage, over every
  // stop (also those past the list's limit).
  std::uint64_t RecordsNotLoaded = 0;
};

// The transaction marks of an arena, read from every sound frame, past broken
// framing too (reads only), and the runs where frames could not be read, each
// as the sequences of the sound frames before and after it (0 when none is
// before it). A run that no sound frame follows is a torn tail, not listed: a
// writer stopped there.
struct TxnMarkSurvey {
  std::vector<std::pair<TxnMark, std::uint64_t>> marks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unread;
};
[[nodiscard]] TxnMarkSurvey surveyTxnMarks(std::string_view arena, std::size_t maxParts);

// What lies past the point where sound framing stopped (reads only): sound
// records, damaged records, and whether a dictionary or columnar frame is there.
[[nodiscard]] OpenDamageStop surveyPastDamage(std::string_view arena, std::uint64_t stop);

// The key index of a sealed segment as its sidecar holds it: entries of a key
// hash and a u32 whose low 31 bits are a frame offset and whose top bit marks
// a delete marker, and the extent the index covers.
struct keyIndexView {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;
  std::uint64_t upto = 0;
};
// The damage spans of [0, upto) that the key index accounts for (set: the
// damage already known), or nullopt when the index does not prove the framing.
[[nodiscard]] std::optional<std::vector<DamageSet::Span>> keyIndexDamage(
    std::string_view arena, std::uint64_t upto, const keyIndexView& ki, const Hasher& hasher,
    const DamageSet* set);

struct FramingProof {
  std::uint64_t end = 0;
  std::vector<DamageSet::Span> spans;
  bool proven = false;
};
// Whether the frames past stop are proven by a key index (null: none).
[[nodiscard]] FramingProof proveFramingPastDamage(std::string_view arena, std::uint64_t stop,
                                                  const keyIndexView* ki, const Hasher& hasher);

// The extent of seg to serve: its sound prefix, or past damage the extent the
// key index proves (its spans become the segment's damage). A damaged spot with
// sound frames beyond it that cannot be proven cuts the segment (marked
// stopped at damage) and is reported in rep. frames counts the frames walked.
// sealed: the segment carries a trailer, so its frames were whole before it
// was written and a bad last record is damage, not a tail torn by a crash.
std::uint64_t recoverExtent(Segment& seg, const keyIndexView* ki, const Hasher& hasher,
                            RebuildReport& rep, std::uint64_t* frames = nullptr, bool sealed = false);
// Repairs the framing of a segment whose walk stopped before its used extent:
// soft (first time) from the key index or by recovering the extent anew, hard
// (again) by cutting it at its sound prefix.
void reframeSegment(Segment& seg, bool hard, const keyIndexView* ki, const Hasher& hasher,
                    RebuildReport& rep);

class DirRebuild {
 public:
  // Rebuilds the key directory, commit sequence, record counts, segment
  // statistics and active segment of a mutable shard whose segments are
  // adopted in order with their used extents set, and whose directory is
  // empty. Ends with relinkActiveChains. Never fails; damage is recorded in the
  // segments and the report.
  // dropSeqs (ascending): the commit sequences of parts of transactions that
  // did not finish (txn_recover.h); their frames count as never written.
  static RebuildReport rebuildDir(Shard& sh, const Hasher& hasher,
                                  const std::vector<std::uint64_t>& dropSeqs = {});
  // The transaction marks in the served extents of a shard's segments, with
  // the commit sequence each was written at; begin marks naming more than
  // maxParts parts are not marks.
  static std::vector<std::pair<TxnMark, std::uint64_t>> scanTxnMarks(const Shard& sh,
                                                                     std::size_t maxParts);
  // surveyTxnMarks over each segment of a shard whose walk stopped at damage.
  static TxnMarkSurvey surveyTxnMarks(const Shard& sh, std::size_t maxParts);
  // The same for an append-only shard: commit sequence, record counts and
  // active segment from one walk of every segment.
  static RebuildReport rebuildAppendLog(Shard& sh);
  // Rewrites the hash chains of the last segment so that each record links to
  // the previous record of its hash (in that segment, else the directory's
  // entry), and points the directory at the newest one. Returns the rewritten
  // links that were repairs.
  static std::uint64_t relinkActiveChains(Shard& sh, const Hasher& hasher);
  // Sets the frame at off of seg aside as damage (nothing when it already lies
  // in a damage span).
  static void noteDamagedRecord(Segment& seg, std::uint32_t off, RebuildReport& rep);
};

}  // namespace rovel::collections
