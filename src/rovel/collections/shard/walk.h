// Walks over the versions visible at a commit sequence through pinned segment
// windows (window.h), without any shard lock. A data frame at offset o of a
// window is visible at S when o is below the window's fill mark, lies in no
// damaged span, and seq <= S < sup (sup all ones: never superseded). Markers,
// dictionary and payload records are never visible.
//
// A forward walk that stops before a window's fill mark (a zero or impossible
// frame length) marks the segment framing-lost and goes on with the next
// window; a walk stopped by its visitor marks nothing. Visitors answer true to
// go on; false stops the whole walk.
//
// The first whole forward walk over a sealed segment of long frames lists its
// frame offsets in the segment (Segment::frameOffs); later walks take frame
// starts from that list instead of from each previous frame's length, so the
// frames a walk will need can be fetched well ahead. The list changes no
// result: visibility and damage are checked per frame as before.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/format/codec.h"
#include "rovel/collections/shard/read_failures.h"
#include "rovel/collections/shard/window.h"
#include "rovel/collections/wire/fn_ref.h"

namespace rovel::collections {

// Whether the frame at off of w is a data record visible at seq.
bool visibleAt(const SegWindow& w, std::uint32_t off, std::uint64_t seq);

using RefVisitor = wire::FnRef<bool(const SegWindow& w, std::uint32_t off)>;

// Oldest window first, records in arena order. False when the visitor stopped.
bool forEachVisibleRef(std::uint64_t seq, const WindowSet& windows, RefVisitor visit);
// start: the offset of a frame of w where the walk begins (0: the start).
bool forEachVisibleWindowRef(std::uint64_t seq, RefVisitor visit, const SegWindow& w,
                             std::uint32_t start = 0);
// Newest window first, records newest first; scratch holds the offsets of one
// window between calls.
bool forEachVisibleRefReverse(std::uint64_t seq, const WindowSet& windows, RefVisitor visit);
bool forEachVisibleWindowRefReverse(std::uint64_t seq, std::vector<std::uint32_t>& scratch,
                                    RefVisitor visit, const SegWindow& w);

// The stored body of the frame at off with its codec, without delta
// resolution, or the reason it cannot be read (damaged span or checksum:
// record-crc; unusable dictionary: decode; a columnar frame, which this store
// cannot reassemble: reassemble).
struct StoredBody {
  std::string_view body;
  const Codec* codec = nullptr;
  ReadReason why = kReasonNone;
  // A record rebuilt from its segment's columns lives here; body views it.
  std::shared_ptr<const std::string> owned;
};
StoredBody segStoredOrReassembledWhy(const Segment& seg, std::string_view arena,
                                     std::uint32_t off, bool verifyReads);

// The sparse commit-sequence index of one segment: blocks of 32 frames from
// the arena's start; maxs[k] is the largest commit sequence of any frame from
// the start through block k, so the list never decreases. upto is how many
// bytes it covers, last how many frames its last block holds.
struct seqSeek {
  static constexpr std::uint32_t kBlockFrames = 32;
  std::vector<std::uint32_t> offs;
  std::vector<std::uint64_t> maxs;
  std::uint32_t upto = 0;
  std::uint32_t last = 0;

  // A copy of idx (null: empty) extended over the frames of data up to used;
  // it stops at a zero or malformed frame length and at a frame that would end
  // past used.
  static std::shared_ptr<const seqSeek> extend(const seqSeek* idx, std::string_view data,
                                               std::uint64_t used);
};

// The offset of w where a walk for records of commit sequence from on may
// start (0: the start), extending and publishing the segment's index first
// when it covers less than the window.
std::uint32_t seekSeq(std::uint64_t from, const SegWindow& w);

// Frame offsets of w, ascending and the first 0, that cut it into at most
// `pieces` runs of frames of about equal bytes, for walks that share a
// window; from the segment's sequence index (made as seekSeq makes it). Only
// {0} for a damaged window.
std::vector<std::uint32_t> frameCuts(const SegWindow& w, std::size_t pieces);

// The length of the frame at off when it is a plausible whole frame below
// limit, else 0 (the framing is lost there): how every walk frames an arena.
std::uint32_t frameLenAt(std::string_view arena, std::uint64_t off, std::uint64_t limit);

// Checks the checksum of every frame of w's segment below w's fill mark not
// checked before, and marks the sound ones on the segment (Segment::crcMarks),
// so that later reads of them skip the checksum. Only for a store that
// verifies reads and a persistent segment, however little of its arena is
// filled (one bit per 8 bytes of at most twice the filled part); a walk calls
// it before its first frame, a point read never does. While another walk is extending the
// marks it returns at once, and reads are checked frame by frame as before.
void markChecksums(const SegWindow& w, bool verifyReads);

// Whether every frame a forward walk over w reaches had its checksum verified
// and found sound: true also when no checksum is verified (verifyReads off
// or a segment in memory).
bool checksumsSound(const SegWindow& w, bool verifyReads);

// Whether every record of w can be read straight from its frame: a segment
// with a codec, no damaged span, no checksum left to verify (marked here
// first, as a walk does), no attribute-name dictionary of its own and no
// columnar form. Other windows, and frames with flags that need more than
// the body, go through the store's full read.
bool framesReadPlain(const SegWindow& w, bool verifyReads);

// The refusal of a frame's bytes: damaged, failed checksum (verifyReads and a
// file-backed segment), or an unusable dictionary; none when it may be read.
std::optional<base::Error> recordRefused(const Segment* seg, std::string_view arena,
                                         std::uint32_t off, bool verifyReads);

// The read-failure reason of an error that refuses a record's bytes.
ReadReason readReasonOf(const base::Error& e);

}  // namespace rovel::collections
