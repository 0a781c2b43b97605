// The offline store checker: reads a table directory straight from disk and
// reports what is intact, damaged and unreadable. It never writes a byte and
// takes no lock, so it can look at a store that will not open. This header
// holds the report records and the dictionary checks: the dictionary files of
// "dicts" and "dicts/attic", the probe of each segment's dictionary against
// sample bodies, the fingerprint a segment's trailer records, the replicas
// segment trailers carry, and dictionary files filed under the wrong number.
//
// Every call only reads; unreadable files become findings, and only a
// dictionary directory that exists but cannot be listed is an error. None of
// them keeps state between calls; they are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "rovel/collections/persist/dir_snapshot.h"
#include "rovel/collections/persist/open_pool.h"
#include "rovel/collections/shard/txn_mark.h"

struct ZSTD_DDict_s;

namespace rovel::collections {

class Codec;
class ZstdCodec;
struct dictProbeKit;

// Sample bodies a segment's probe decodes at most.
inline constexpr int kFsckProbeSamples = 4;

// A dictionary file that fails the file check.
struct FsckDictFile {
  std::uint32_t ID = 0;
  std::string Path;
  std::string Why;
  bool operator==(const FsckDictFile&) const = default;
};

// A dictionary file of "dicts" whose header names another id than its name.
struct FsckDictLabel {
  std::string Path;
  std::uint32_t FiledAs = 0;  // the id in the file name
  std::uint32_t Names = 0;    // the store id in the header
  bool operator==(const FsckDictLabel&) const = default;
};

// A segment whose dictionary fingerprint or sample probe disagrees.
struct FsckDictCheck {
  std::string Path;  // the segment
  std::uint32_t DictID = 0;
  bool Recorded = false;  // the verified trailer records a fingerprint
  bool Matches = false;   // it names DictID and equals the present file's
  std::int64_t Probed = 0;
  std::int64_t ProbeFailures = 0;
  // The text that explains the disagreement; empty when there is none.
  [[nodiscard]] std::string Verdict() const;
  bool operator==(const FsckDictCheck&) const = default;
};

// A segment file whose trailer is damaged.
struct FsckTrailer {
  std::string Path;
  std::string Why;                      // set when the trailer's directory does not verify
  std::vector<std::uint16_t> Sections;  // ids of sections whose bodies fail their checksum
  bool operator==(const FsckTrailer&) const = default;
};

// One damaged run of a segment.
struct FsckDamage {
  std::int64_t Offset = 0;   // first byte
  std::int64_t Length = 0;   // bytes
  std::int64_t Records = 0;  // frames in the run; 0 when the framing is lost
  bool Trailing = false;     // nothing but zero bytes follows the run
  std::string Reason;        // "crc" or "framing"
  bool operator==(const FsckDamage&) const = default;
};

// A file of a shard directory that store recovery ignores.
struct FsckStray {
  std::string Path;
  std::string Why;
  bool operator==(const FsckStray&) const = default;
};

// A record whose superseded-by sequence cannot be right.
struct FsckSupersede {
  std::string Path;
  std::int64_t Off = 0;  // frame offset
  std::string Key;
  std::uint64_t Seq = 0;
  std::uint64_t Sup = 0;
  std::string Why;
  bool operator==(const FsckSupersede&) const = default;
};

// Supersede entries kept per segment, and per table.
inline constexpr std::size_t kFsckSupersedeMax = 64;

// The findings for one segment file.
struct FsckSegment {
  std::string Path;
  std::int64_t Size = 0;
  std::uint32_t DictID = 0;  // from the file name; 0 = none
  std::int64_t probed = 0;
  std::int64_t probeFailures = 0;
  bool DictUnusable = false;  // DictID is neither 0 nor present
  std::int64_t Records = 0;   // frames whose checksum verifies, markers included (not transaction marks)
  std::int64_t dataRecords = 0;  // of those, the ordinary records (not markers, dictionaries or payloads)
  std::int64_t Bytes = 0;     // their total length
  std::vector<FsckDamage> Damage;  // in file order
  std::string Sidecar;             // state of the ".idx" sidecar
  std::uint64_t maxSeq = 0;        // highest sequence word of a verified record
  std::vector<FsckSupersede> supersede;  // at most kFsckSupersedeMax candidates
  bool ExtentTrusted = false;
  bool Columnar = false;             // a verified columnar payload frame
  bool ColumnarUnsupported = false;  // its format version is not read here
  std::uint32_t ColumnarVersion = 0;
  std::string ColumnarUnsupportedReason;
  bool Columnarized = false;  // some frame carries the columnarized flag
  std::string ColumnarMismatch;  // first disagreement with the records; empty for none
  std::int64_t ColumnarMismatchRows = 0;
  std::string ListSectionDamage;  // empty for none
  bool DictDamaged = false;       // the attribute dictionary record is damaged or missing
  // The compression dictionary is there and loads, but no sampled record
  // decodes with it: a reader gets none of the segment's records.
  bool DictUndecodable = false;
  std::optional<OpenDamageStop> OpenStop;  // only when the extent is not trusted
  std::int64_t SidecarDamage = 0;          // damaged spans the trusted sidecar records
  // Transaction marks (txn_mark.h) with their sequences, and the verified
  // records at the sequence of each begin mark here. A segment the open cuts
  // short at damage is read past it for its marks, with the runs that could
  // not be read (surveyTxnMarks, rebuild.h).
  std::vector<std::pair<TxnMark, std::uint64_t>> txnMarks;
  std::map<std::uint64_t, std::int64_t> txnRecords;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> txnUnread;
};

// The records of one shard that belong to transactions over several shards
// that did not finish before a crash: the open leaves them out (not damage).
struct FsckUnfinished {
  std::string ShardDir;
  std::int64_t Records = 0;
  bool operator==(const FsckUnfinished&) const = default;
};

// The result of checking one table directory.
struct FsckReport {
  std::string Dir;
  std::vector<FsckSegment> Segments;  // by Path, byte order
  std::vector<FsckStray> Strays;      // walk order
  // Harmless leftovers of an interrupted run that the next open removes
  // (not damage), walk order.
  std::vector<FsckStray> Leftovers;
  std::vector<FsckUnfinished> Unfinished;  // shard order
  // Segments a shard's directory snapshot (written at the last clean close)
  // names that are deleted or shorter now: their records are gone. Where the
  // snapshot counted each segment's records (append-only shards), those lost
  // are the ones held at the close that the segment's check no longer finds,
  // readable or damaged.
  std::vector<LostSegment> SnapshotLosses;
  std::vector<std::uint32_t> DictsPresent;     // ascending
  std::vector<std::uint32_t> DictsMissing;     // ascending
  std::vector<std::uint32_t> DictsInAttic;     // ascending
  std::vector<std::uint32_t> DictsInSegments;  // ascending
  std::unordered_map<std::uint32_t, std::int64_t> DictReplicas;
  std::vector<FsckDictLabel> DictsMislabelled;
  std::vector<FsckDictCheck> DictChecks;
  std::vector<FsckTrailer> Trailers;
  std::vector<FsckDictFile> DictsDamaged;  // dicts/ first, then dicts/attic/, each by id
  std::vector<FsckSupersede> Supersede;    // at most kFsckSupersedeMax, by Path then Off
  std::uint64_t MaxSeq = 0;
  bool CommitSeqKnown = false;
  // A mutable table's "basecodec" file is missing while its segments hold
  // compressed records: the table layer refuses to open it (fsckBaseCodec).
  bool BaseCodecMissing = false;
  // Files the table layer's open needs that are missing or unreadable (key
  // files, an archive's settings), each with the open's own refusal: the
  // server refuses the whole table, so none of its records is readable.
  std::vector<FsckStray> OpenRefusals;

  // The report as text, one line per finding, each ended by a line feed.
  [[nodiscard]] std::string String() const;
};

// ---- one table (fsck.cc) ----

// The entries of dir; a directory that does not exist reads as empty, any
// other failure is "fsck: reading <dir>: <cause>".
[[nodiscard]] base::Result<std::vector<base::DirEntry>> fsckListDir(base::Fs& fs, const std::string& dir);
// Whether an entry of a table directory is a shard directory: a directory
// other than "dicts" and "quarantine".
[[nodiscard]] bool fsckShardEntry(const base::DirEntry& e);

// Checks one table directory. Fails with "fsck: reading <dir>: <cause>" only
// when the table directory, a shard directory, dicts or dicts/attic exists but
// cannot be listed.
[[nodiscard]] base::Result<FsckReport> Fsck(base::Fs& fs, const std::string& tableDir);

// For the directory of a mutable table (archives keep no such file): sets
// r.BaseCodecMissing when its "basecodec" file is missing although its
// segments hold compressed records.
void fsckBaseCodec(base::Fs& fs, const std::string& tableDir, FsckReport& r);

// The records a reader gets back: those of segments whose compression and
// attribute dictionaries are both sound, less those past damage that a normal
// open does not load; none when the table's base codec file is missing.
[[nodiscard]] std::int64_t fsckReadableRecords(const FsckReport& r);
// The records lost to damage: those of damaged runs that are not torn tails,
// those of decodable segments whose attribute dictionary is damaged, the
// sound ones a normal open does not load past damage, and the current records
// of segments deleted or cut short since the last clean close.
[[nodiscard]] std::int64_t fsckUnreadableRecords(const FsckReport& r);
// Whether the table needs attention: a damaged run that is not a torn tail, a
// stray file, a missing dictionary, a segment lost since the last clean
// close, records a normal open does not load, or verified records a reader cannot use (a
// damaged attribute dictionary, a columnar payload that disagrees with its
// records, list columns that do not decode).
[[nodiscard]] bool fsckDamaged(const FsckReport& r);

// ---- one segment (fsck_segment.cc) ----

// The frame-start map of a walk: every verified non-marker frame (true) and
// every plausible frame that failed its checksum (false), ascending by offset.
using fsckFrameStarts = std::vector<std::pair<std::int64_t, bool>>;

// Walks and verifies one segment file with its sidecar and columnar payload,
// and probes kit (null: none) on its sample bodies. Fails only with
// "cannot read: <cause>".
[[nodiscard]] base::Result<FsckSegment> fsckSegment(base::Fs& fs, const std::string& path,
                                                    std::uint32_t dictID, const dictProbeKit* kit);

// ---- steps of the segment check (fsck_segment.cc), for tests ----

// Bytes of checksums a walk's resynchronising may try in all: a file holding
// a plausible length word at every 8th offset would otherwise make the search
// quadratic. A search that runs out treats the rest as holding no frame.
[[nodiscard]] std::uint64_t fsckResyncBudget(std::string_view file);
// From a frame at off that is not plausible: the offset of the next verified
// frame, or -1; records the "framing" run in s.Damage (none for a zero tail
// that no frame follows).
std::int64_t fsckResync(FsckSegment& s, std::string_view file, std::int64_t off,
                        std::uint64_t& budget);
// Whether the frame at off (32 bytes of file from it) has its key and body
// inside the file and a matching checksum: recVerifyCRC, faster on small frames.
[[nodiscard]] bool fsckFrameVerified(std::string_view file, std::int64_t off);
// For a verified frame at off: the superseded-by test (non-marker frames) and
// the columnar payload note (payload frames).
void noteSupersede(FsckSegment& s, std::string_view file, std::int64_t off);
void noteColPayload(FsckSegment& s, std::string_view file, std::int64_t off);

struct colCheckView;
// Compares the payload frame at payloadOff with the walk's frame-start map,
// which starts builds; it is called only for a payload that parses.
// segCodec: the segment's record codec, for list columns of the older form
// (null: not at hand).
void fsckColOffsets(FsckSegment& s, std::string_view file, std::int64_t payloadOff,
                    const std::function<fsckFrameStarts()>& starts, const Codec* segCodec = nullptr);
// The row walk of fsckColOffsets over a parsed payload.
void fsckColRows(FsckSegment& s, std::string_view file, const colCheckView& col,
                 const fsckFrameStarts& starts);
// Whether the list columns that col stores in its body decompress and parse:
// with plain zstd when they are in the region codec, else with segCodec (null:
// plain zstd, the codec of a segment without a dictionary).
void fsckListSection(FsckSegment& s, const colCheckView& col, const Codec* segCodec = nullptr);

// The throw-away attribute-name table of a payload parse: a name, lowered,
// gets the id it got before or the next free one (the first gets 0).
class fsckInterner {
 public:
  std::uint32_t operator()(std::string_view name);

 private:
  std::unordered_map<std::string, std::uint32_t> ids_;
};

struct fsckCommitSeqResult {
  std::uint64_t seq = 0;
  bool known = false;
};
// The highest commit sequence of the shards' directory snapshots of tableDir.
[[nodiscard]] fsckCommitSeqResult fsckCommitSeq(base::Fs& fs, const std::string& tableDir);

// ---- file check (dictprobe.cc) ----

// The id of a name that begins "<decimal>.zst" (what follows is not looked at).
[[nodiscard]] std::optional<std::uint32_t> fsckDictName(std::string_view name);

struct fsckDictsResult {
  std::vector<std::uint32_t> present;  // ids that pass, ascending, each once
  std::vector<FsckDictFile> damaged;   // by id, then name
};

// Checks every "<decimal>.zst" entry of dir (text after the match is not
// looked at). A dir that does not exist gives two empty lists; one that exists
// but cannot be listed fails with "fsck: reading <dir>: <cause>".
[[nodiscard]] base::Result<fsckDictsResult> fsckDicts(base::Fs& fs, const std::string& dir);
// The reason text of a failing dictionary file, empty when it passes.
[[nodiscard]] std::string fsckDictFile(base::Fs& fs, const std::string& path);

// ---- probe and fingerprint (dictprobe.cc) ----

struct dictProbeKit {
  std::shared_ptr<const ZstdCodec> codec;
  std::uint32_t length = 0;  // the dictionary file's length
  std::uint32_t crc = 0;     // CRC-32C of its bytes
  // The codec's dictionary prepared for the probe's streaming decode.
  std::shared_ptr<ZSTD_DDict_s> ddict;
};
using dictProbeKits = std::unordered_map<std::uint32_t, dictProbeKit>;

// One kit per id whose file <dictDir>/<id>.zst reads and builds a codec;
// others get none, silently.
[[nodiscard]] dictProbeKits newDictProbeKits(base::Fs& fs, const std::string& dictDir,
                                             const std::vector<std::uint32_t>& ids);

struct dictProbeResult {
  std::int64_t probed = 0;
  std::int64_t failures = 0;
};
// Decodes each sample body (the first kFsckProbeSamples) with the kit's
// dictionary; (0, 0) without a kit. Memory stays bounded whatever a body
// claims to expand to: the decoded bytes are checked and dropped in steps.
[[nodiscard]] dictProbeResult runDictProbe(const dictProbeKit* kit,
                                           const std::vector<std::string_view>& samples);
// Compares the fingerprint the segment's verified trailer records with the
// kit; reported when probeFailures > 0 or a recorded fingerprint does not match.
[[nodiscard]] FsckDictCheck checkSegDict(base::Fs& fs, const std::string& segPath,
                                         std::uint32_t dictID, const dictProbeKit* kit,
                                         std::int64_t probed, std::int64_t probeFailures);
// Whether Fsck lists the check in DictChecks.
[[nodiscard]] bool dictCheckReported(const FsckDictCheck& c);

// ---- labels (dictrepair.cc) ----

struct dictFileFacts {
  std::string path;
  std::uint32_t filedAs = 0;  // the id in the file name
  std::uint32_t names = 0;    // the store id in the header
  bool named = false;         // the header carries a store id
  bool usable = false;        // the bytes are a loading dictionary stamped with names
};

// The facts of the "<decimal>.zst" files of dir, sorted by filedAs; a dir that
// cannot be listed gives none.
[[nodiscard]] std::vector<dictFileFacts> readDictFileFacts(base::Fs& fs, const std::string& dir);
[[nodiscard]] std::vector<FsckDictLabel> fsckDictLabels(base::Fs& fs, const std::string& dir);

// ---- trailers and missing dictionaries (dictrecover.cc) ----

struct trailerSurvey {
  std::unordered_map<std::uint32_t, std::int64_t> replicas;  // id -> segments carrying it
  std::vector<FsckTrailer> damaged;
};
// Reads the trailer of every ".dat" file of the shard directories 0, 1, ...
// of tableDir, up to the first that cannot be listed.
[[nodiscard]] trailerSurvey surveyTrailers(base::Fs& fs, const std::string& tableDir);

struct missingDicts {
  std::vector<std::uint32_t> missing, inAttic, inSegments;  // each ascending
};
// Where a copy of each missing id lies: a usable replica in a verified segment
// trailer of the numbered shard directories, or a passing file of the attic.
[[nodiscard]] missingDicts locateMissingDicts(base::Fs& fs, const std::string& tableDir,
                                              const std::set<std::uint32_t>& missing,
                                              const std::vector<std::uint32_t>& attic);

// ---- the dictionary steps of a table's check (dictrecover.cc) ----

// First step: checks dicts/ of tableDir into DictsPresent and DictsDamaged and
// gives one probe kit per present id; fails only when dicts/ exists but
// cannot be listed.
[[nodiscard]] base::Result<dictProbeKits> fsckDictFiles(base::Fs& fs, const std::string& tableDir,
                                                        FsckReport& r);
// For a segment read by the walk (DictID, probed and probeFailures set): marks
// it DictUnusable and adds its id to missing when the id is neither 0 nor
// present, and for an id other than 0 adds a reported FsckDictCheck.
void fsckSegmentDict(base::Fs& fs, FsckSegment& seg, const dictProbeKits& kits, FsckReport& r,
                     std::set<std::uint32_t>& missing);
// After the walk: the attic's files (failures appended to DictsDamaged), the
// trailer survey, the mislabelled files and where each missing id lies; fails
// only when dicts/attic/ exists but cannot be listed.
[[nodiscard]] base::Status fsckDictFindings(base::Fs& fs, const std::string& tableDir,
                                            const std::set<std::uint32_t>& missing, FsckReport& r);

}  // namespace rovel::collections
