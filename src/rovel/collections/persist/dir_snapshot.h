// The directory snapshot of a shard: at a clean close the shard's key directory,
// counters and per-segment bounds are saved in "dir.snap" in the shard
// directory, so the next load installs them after checking every entry against
// the mapped segments instead of walking every frame. The snapshot is single
// use: the loader removes it (and syncs the directory) before it even parses
// it, so after a later crash it can never describe a state older than the
// segments. A snapshot that fails any check costs a rebuild, never correctness.
//
// File layout (little-endian): "DIRS", u32 version (3 or 4 written, 1 to 4
// read), u64 commit sequence, u64 record count, u64 system-record count
// (versions 3 and 4), u32 segment count; per segment u64 used length, u16 name
// length, the file's base name, in versions 2 to 4 u64 lowest, highest and
// highest supersede sequence and u64 dead bytes, and in version 4 u64 records
// held (system records included); u64 entry count N, N 16-byte entries (u64
// key hash, u32 snapshot segment number, u32 frame offset) sorted by segment
// then offset; u32 CRC-32 (IEEE) of every byte before it.
//
// An append-only shard keeps no key directory, so its snapshot names no
// record: it is written as version 4, whose per-segment counts are what tell
// how many records a segment deleted or cut short took with it. Other shards
// write version 3: their entries name every current record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace rovel::collections {

class Hasher;
class Segment;
class Shard;

inline constexpr char kDirSnapFile[] = "dir.snap";
inline constexpr std::uint32_t kDirSnapMagic = 0x53524944;  // "DIRS"
inline constexpr std::uint32_t kDirSnapVersion = 3;
// The version an append-only shard writes, with per-segment record counts.
inline constexpr std::uint32_t kDirSnapCountedVersion = 4;
// The newest version read.
inline constexpr std::uint32_t kDirSnapMaxVersion = 4;
// A snapshot up to this size is always read, whatever the segments hold now:
// it is what tells the load that a segment was deleted or cut short.
inline constexpr std::uint64_t kDirSnapReadFloor = 64 << 20;

// Whether a directory location names a sound ordinary record of the key with
// this hash: inside the used bytes, outside damage, lengths consistent, not a
// marker, dictionary or payload record. The frame checksum is not checked.
[[nodiscard]] bool dirEntryValid(const Segment* seg, std::uint32_t off, std::uint64_t hash,
                                 const Hasher& hasher);
// The same against used bytes given, for a segment whose extent is still
// being decided.
[[nodiscard]] bool dirEntryValid(const Segment* seg, std::uint64_t used, std::uint32_t off,
                                 std::uint64_t hash, const Hasher& hasher);

// The snapshot bytes of sh (the caller holds its lock), or none when a segment
// was reaped or a directory entry names a segment that does not exist. Entries
// that no longer name a sound frame of their key are left out. The current
// records of segments whose keys were evicted to their key indexes are put
// back as entries; none either when that cannot give a directory that
// reaches every current record (see appendEvictedKeys).
[[nodiscard]] std::optional<std::string> encodeDirSnapshot(const Shard& sh, const Hasher& hasher);
// Writes dir/dir.snap through dir/dir.snap.tmp (synced, renamed; the directory
// is not synced: a lost snapshot only costs a rebuild). Reports nothing; on
// any failure no file is left behind.
void writeDirSnapshot(const Shard& sh, base::Fs& fs, const std::string& dir, const Hasher& hasher);

// One segment entry of a parsed snapshot.
struct DirSnapSeg {
  std::uint64_t used = 0;
  std::string name;
  std::uint64_t minSeq = 0, maxSeq = 0, maxSup = 0, dead = 0;
  std::uint64_t records = 0;  // ordinary records held at the close (version 4)
};

// A snapshot whose checksum, header and segment list passed the checks that
// need no segment; its entries sorted by segment number, then offset.
struct DirSnap {
  std::uint32_t version = 0;
  std::uint64_t commitSeq = 0, count = 0, sysCount = 0;
  std::vector<DirSnapSeg> segs;
  std::string bytes;            // the file; entries point into it
  std::size_t entriesOff = 0;   // first entry
  std::uint64_t entries = 0;    // N

  // Whether each segment's records are counted (version 4).
  [[nodiscard]] bool counted() const { return version >= kDirSnapCountedVersion; }

  // The used length recorded for the segment file name, when that extent
  // still ends the written part of arena (a zero frame length follows it, or
  // it is the whole arena): the load may then skip walking the segment.
  [[nodiscard]] std::optional<std::uint64_t> trustedUsed(std::string_view name,
                                                         std::string_view arena) const;

  // The position of the segment file name in segs, when it is listed.
  [[nodiscard]] std::optional<std::uint32_t> slotOf(std::string_view name) const;
};

// The entries a snapshot gives one of its segments, checked frame by frame
// while a walk that verifies the segment's extent passes over its frames
// (with the frame still at hand), as loadDirSnapshot would check them: each
// entry at a frame start, in order, naming a sound frame of its key
// (dirEntryValid), none left over. A slot it passed is then installed by
// loadDirSnapshot without a walk of its own.
class DirSnapSlotCheck {
 public:
  DirSnapSlotCheck(const DirSnap& snap, std::uint32_t slot, const Segment& seg, std::uint64_t used,
                   const Hasher& hasher);
  // The next frame of the walk, at off (frames in order, from 0).
  void frame(std::uint64_t off);
  // Whether every entry passed, once the walk reached used with every frame sound.
  [[nodiscard]] bool passed() const { return ok_ && e_ == end_; }
  [[nodiscard]] std::uint32_t slot() const { return slot_; }

 private:
  const Segment& seg_;
  const Hasher& hasher_;
  const std::uint64_t used_;
  const std::uint32_t slot_;
  const char* e_ = nullptr;
  const char* end_ = nullptr;
  bool ok_ = true;
};

// A segment that a snapshot names but whose file no longer holds it whole:
// deleted, or cut shorter than the extent the snapshot recorded.
struct LostSegment {
  std::string path;            // the snapshot's base name, or the caller's path for it
  std::uint64_t recorded = 0;  // bytes of frames the snapshot recorded
  std::uint64_t present = 0;   // bytes the file still holds
  std::uint64_t records = 0;   // current records the snapshot placed past that
  // A counted snapshot's: the records the segment held at the close. The
  // records lost are then those the reader cannot account for in what is
  // left (settleCountedLoss); records starts as all of them.
  std::optional<std::uint64_t> held = std::nullopt;
};
// For a loss of a counted snapshot: records becomes what the segment held at
// the close less accounted, the records the reader still finds in the file
// (readable, or counted unreadable for a reason of their own).
void settleCountedLoss(LostSegment& l, std::uint64_t accounted);
// The ordinary records (not markers, dictionaries or payloads) of seg up to
// its used length, damaged spans left out.
[[nodiscard]] std::uint64_t segmentRecords(const Segment& seg);
// The end of the frame at off of a base name's file as its length word says,
// or none when the file holds no frame header there.
using FrameEndFunc = std::function<std::optional<std::uint64_t>(std::string_view name, std::uint64_t off)>;
// The segments of snap that the files hold shorter than recorded, in snapshot
// order; present answers the bytes a base name's file holds now (0: gone).
// A current record is lost when it starts past what is present, or, the one
// last below it (frames do not overlap), when frameEnd says it runs past it.
// In a counted snapshot every record the segment held is lost to begin with
// (held set): only the caller can tell how many the file still holds.
[[nodiscard]] std::vector<LostSegment> dirSnapLosses(
    const DirSnap& snap, const std::function<std::uint64_t(std::string_view name)>& present,
    const FrameEndFunc& frameEnd = nullptr);
// The frame end of FrameEndFunc read from an open file.
[[nodiscard]] std::optional<std::uint64_t> frameEndAt(base::Fs& fs, int fd, std::uint64_t off);

// Parses snapshot bytes (taking them); none for anything malformed.
[[nodiscard]] std::optional<DirSnap> parseDirSnapshot(std::string bytes);

// Reads dir/dir.snap (at most maxBytes), removes it and syncs the directory
// whatever follows; the parsed snapshot when use is set and it parses. A
// shard that must not use one calls it with use clear to drop the file.
[[nodiscard]] std::optional<DirSnap> takeDirSnapshot(base::Fs& fs, const std::string& dir,
                                                     std::uint64_t maxBytes, bool use);

// The same for the shard directories of a whole store at once, side by side:
// each directory's file is read, removed and its directory synced on a thread
// of its own (one read and sync's wait instead of one per shard). The bytes per directory; none where there
// was no file or its removal could not be made durable.
[[nodiscard]] std::vector<std::optional<std::string>> claimDirSnapshots(
    base::Fs& fs, const std::vector<std::string>& dirs);

// Installs snap into sh, whose segments are adopted in order with their used
// extents set and whose directory is empty (the caller holds the write lock):
// the directory, commit sequence, counts, segment bounds and active segment.
// False, changing nothing, when the segments do not match the snapshot or an
// entry does not name a sound frame of its key. With holdSealed the entries
// of persistent segments before the last are checked the same way but held
// aside in the shard instead of entering the directory: the caller then
// publishes sidecars (whose key indexes take those segments' keys over) and
// must call Shard::releaseHeldKeysLocked before anything reads the shard.
// checked: the slots whose entries a DirSnapSlotCheck passed (by slot).
[[nodiscard]] bool loadDirSnapshot(Shard& sh, const DirSnap& snap, const Hasher& hasher,
                                   bool holdSealed = false, const std::vector<bool>* checked = nullptr);

}  // namespace rovel::collections
