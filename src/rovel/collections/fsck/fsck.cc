// The check of one table directory in its fixed order, and the report's text.
#include "rovel/collections/fsck/fsck.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/fs.h"
#include "rovel/collections/persist/codec_probe.h"
#include "rovel/collections/persist/rewrite.h"
#include "rovel/collections/persist/txn_recover.h"
#include "rovel/collections/shard/segment.h"

namespace rovel::collections {

base::Result<std::vector<base::DirEntry>> fsckListDir(base::Fs& fs, const std::string& dir) {
  auto entries = fs.ListDir(dir);
  if (entries) return entries;
  // A directory that is not there reads as an empty one, so its absence is no failure. Any other
  // listing error is passed on and ends the check.
  if (base::Is(entries.error(), base::ErrNotFound)) return std::vector<base::DirEntry>{};
  return std::unexpected(base::Error::Wrap("fsck: reading " + dir, entries.error()));
}

// Any directory other than these two is walked as a shard, whatever its name. Only
// checkUnfinishedTxns later asks for a numeric one.
bool fsckShardEntry(const base::DirEntry& e) { return e.isDir && e.name != "dicts" && e.name != "quarantine"; }

namespace {

// Scans a decimal number at name[*p] into T, as a formatted scan would: an
// optional sign for signed T, then digits that fit.
template <typename T>
bool scanNumber(std::string_view name, std::size_t* p, T* out) {
  // The sign is stepped over only to check that a digit follows it. For an unsigned T it is not
  // stepped over, so "+3" or "-3" fails at the digit test.
  std::size_t start = *p;
  if constexpr (std::numeric_limits<T>::is_signed) {
    if (start < name.size() && (name[start] == '+' || name[start] == '-')) ++start;
  }
  if (start >= name.size() || name[start] < '0' || name[start] > '9') return false;
  std::size_t from = *p;
  if (from < name.size() && name[from] == '+') ++from;  // from_chars takes no '+'
  auto [end, ec] = std::from_chars(name.data() + from, name.data() + name.size(), *out);
  // A number too large for T fails here, and the position is left as it was. A dictionary id of
  // 4294967296 does not fit 32 bits, so a file naming it ends up as a stray.
  if (ec != std::errc()) return false;
  *p = static_cast<std::size_t>(end - name.data());
  return true;
}

// The dictionary id of a name of the form seg-<n>.d<dict>.dat; what follows
// the pattern is not looked at.
std::optional<std::uint32_t> scanSegName(std::string_view name) {
  if (!name.starts_with("seg-")) return std::nullopt;
  // For seg-12.d3.dat the position goes from 4 to 6 past the 12, to 8 past ".d" and to 9 past the
  // 3, where ".dat" must follow; the result is 3. The segment number is parsed to move the
  // position on and is otherwise dropped.
  std::size_t p = 4;
  std::int64_t num = 0;
  std::uint32_t dict = 0;
  if (!scanNumber(name, &p, &num) || name.substr(p, 2) != ".d") return std::nullopt;
  p += 2;
  if (!scanNumber(name, &p, &dict) || name.substr(p, 4) != ".dat") return std::nullopt;
  return dict;
}

// One file of a shard directory in walk order: a stray, or a segment to check.
struct shardItem {
  std::string path;
  std::optional<std::uint32_t> dictID;  // a segment's; none for a stray
  std::string why;                      // a stray's or leftover's reason
  bool leftover = false;                // harmless: the open removes it
};

// Why a file is the harmless leftover of an interrupted run that the next
// open removes, or empty when it is not one.
std::string_view leftoverWhy(std::string_view name) {
  if (name == "dir.snap.tmp")
    return "a directory snapshot that was being written when the server stopped; the open removes it";
  if (name.ends_with(Segment::kRetiredSuffix))
    return "a segment file retired while a reader held it; the open removes it";
  // The marker suffix is looked at only under the rewrite prefix, and before the general answer
  // for a rewrite's output, which would otherwise describe the marker too.
  if (name.starts_with(kRewriteTmpPrefix)) {
    if (name.ends_with(kRewriteMarkerSuffix))
      return "the commit marker of a segment rewrite the server was finishing when it stopped; the open "
             "completes or undoes that rewrite";
    return "the output of a segment rewrite that was in progress when the server stopped; the open completes "
           "or undoes it, and its source segments still hold the records";
  }
  if (name.ends_with(".idx.tmp"))
    return "a segment index that was being written when the server stopped; the open removes it";
  return {};
}

// Lists one shard directory's files in walk order.
base::Status listShard(base::Fs& fs, const std::string& dir, std::vector<shardItem>& items) {
  VELMAR_ASSIGN_OR_RETURN(auto entries, fsckListDir(fs, dir));
  for (const base::DirEntry& e : entries) {
    if (e.isDir) continue;
    const std::string_view name = e.name;
    std::string path = dir + "/" + e.name;
    // Neither is an item of its own: a segment's index shows up as the sidecar state of that
    // segment, and the snapshot is compared later by checkSnapshot. A name ending in ".idx.tmp"
    // does not match here and goes on to leftoverWhy.
    if (name.ends_with(".idx") || name == "dir.snap") continue;
    // Asked before the ".dat" test, so that a leftover is filed as harmless whatever its
    // extension, and is neither checked as a segment nor counted as a stray.
    if (auto why = leftoverWhy(name); !why.empty()) {
      items.push_back({std::move(path), std::nullopt, std::string(why), true});
      continue;
    }
    if (!name.ends_with(".dat")) {
      items.push_back({std::move(path), std::nullopt, "not a segment data file; recovery ignores it"});
      continue;
    }
    auto dictID = scanSegName(name);
    if (!dictID) {
      items.push_back({std::move(path), std::nullopt,
                       "does not match seg-<n>.d<dict>.dat; recovery ignores it, and the dictionary it "
                       "needs may be pruned at the next open"});
      continue;
    }
    items.push_back({std::move(path), dictID, ""});
  }
  return {};
}

// Checks the segments of items on up to one thread per core (a single walk is
// bound by checksums and page mapping, so one thread gets nowhere near the
// disk's or memory's rate), then files the results in walk order, so the
// report is the one a walk in order gives. Each check only reads; the probe
// kits are shared read-only.
void checkItems(base::Fs& fs, const std::vector<shardItem>& items, const dictProbeKits& kits, FsckReport& r,
                std::set<std::uint32_t>& missing) {
  // One slot per item, sized up front and never resized. Each worker writes only the slots of the
  // indexes it drew, so no lock is needed. The slot of a stray or leftover stays empty, which is
  // why the filing loop below sorts those out before it touches out[i].
  std::vector<std::optional<base::Result<FsckSegment>>> out(items.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> ws;
  auto work = [&] {
    // The atomic counter gives each index to exactly one worker, so a thread that lands on a large
    // segment does not hold up the others. A worker stops when it draws an index past the end.
    for (std::size_t i; (i = next++) < items.size();) {
      if (!items[i].dictID) continue;
      auto kit = kits.find(*items[i].dictID);
      out[i] = fsckSegment(fs, items[i].path, *items[i].dictID, kit == kits.end() ? nullptr : &kit->second);
    }
  };
  // hardware_concurrency may return 0, hence the floor of 1. Three items on sixteen cores get
  // three threads; no items give 0, and the plain call below then returns at once.
  const std::size_t threads =
      std::min<std::size_t>(items.size(), std::max(1u, std::thread::hardware_concurrency()));
  if (threads <= 1) {
    work();
  } else {
    for (std::size_t t = 0; t < threads; t++) ws.emplace_back(work);
    // All workers must be done before the results are read: the join is what makes their writes
    // visible to this thread.
    for (auto& w : ws) w.join();
  }
  for (std::size_t i = 0; i < items.size(); i++) {
    if (items[i].leftover) {
      r.Leftovers.push_back({items[i].path, items[i].why});
      continue;
    }
    if (!items[i].dictID) {
      r.Strays.push_back({items[i].path, items[i].why});
      continue;
    }
    auto& seg = *out[i];
    // A segment whose check failed outright is filed as a stray with the error as its reason, so
    // it makes the table count as damaged and does not stop the run.
    if (!seg) {
      r.Strays.push_back({items[i].path, seg.error().message()});
      continue;
    }
    // Runs here and not in the workers because it changes the report and the missing set, which
    // have no lock. It must also come before the segment is moved into the report, since it sets
    // flags on it.
    fsckSegmentDict(fs, *seg, kits, r, missing);
    r.Segments.push_back(std::move(*seg));
  }
}

// Compares the shard's directory snapshot, when one verifies, with the
// segment files there now. The snapshot is read, never removed.
// The records of transactions over several shards that the open leaves out,
// as it decides (txn_recover.h). Shards are named by their index.
void checkUnfinishedTxns(base::Fs& fs, const std::string& tableDir, const std::vector<std::string>& shardDirs,
                         const std::vector<bool>& snapped, FsckReport& r) {
  // One more than the highest shard number seen, not the number of directories. With directories 0
  // and 2 it is 3, and entry 1 of the arrays below stays empty.
  std::size_t n = 0;
  std::vector<std::optional<std::size_t>> index(shardDirs.size());
  for (std::size_t i = 0; i < shardDirs.size(); i++) {
    const std::string_view name = base::BaseName(shardDirs[i]);
    std::size_t v = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
    // The whole name has to be a number below 65536. The limit also bounds the arrays sized from
    // it, so a directory with a huge number cannot make them huge. Directories that fail the test
    // are left out of this step.
    if (ec != std::errc() || end != name.data() + name.size() || v >= (1u << 16)) continue;
    index[i] = v;
    n = std::max(n, v + 1);
  }
  std::vector<std::optional<std::vector<std::pair<TxnMark, std::uint64_t>>>> marks(n);
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> unread(n);
  for (std::size_t i = 0; i < shardDirs.size(); i++) {
    // A shard whose snapshot verified is not walked by the open, so its marks stay absent. That
    // differs from a walked shard with no marks, for which the emplace below leaves an empty list.
    if (!index[i] || snapped[i]) continue;
    auto& m = marks[*index[i]].emplace();
    for (const FsckSegment& s : r.Segments) {
      // The slash keeps shard 1 from also taking the segments of shard 10, whose paths start with
      // the same text.
      if (!s.Path.starts_with(shardDirs[i] + "/")) continue;
      m.insert(m.end(), s.txnMarks.begin(), s.txnMarks.end());
      unread[*index[i]].insert(unread[*index[i]].end(), s.txnUnread.begin(), s.txnUnread.end());
    }
  }
  // As the open judges them: parts at or below the settled floors are held.
  // A floor file that does not check makes the open refuse the table.
  const auto floors = readTxnFloors(fs, tableDir, n);
  if (!floors) r.OpenRefusals.push_back({tableDir + "/" + kTxnFloorFile, floors.error().message()});
  const auto drop = unfinishedTxnParts(marks, unread, floors ? &*floors : nullptr);
  for (std::size_t i = 0; i < shardDirs.size(); i++) {
    // What was decided is indexed by shard number, while this loop runs over directories, so each
    // directory goes through its index again.
    if (!index[i] || drop[*index[i]].empty()) continue;
    FsckUnfinished u{shardDirs[i], 0};
    for (const FsckSegment& s : r.Segments) {
      if (!s.Path.starts_with(shardDirs[i] + "/")) continue;
      // A sequence number can have records in several segments of the shard, so the count is
      // summed over all of them. It is later taken off the readable total.
      for (std::uint64_t seq : drop[*index[i]]) {
        if (auto it = s.txnRecords.find(seq); it != s.txnRecords.end()) u.Records += it->second;
      }
    }
    r.Unfinished.push_back(std::move(u));
  }
}

// Whether one verified (the open then installs it rather than walk the shard).
bool checkSnapshot(base::Fs& fs, const std::string& shardDir, FsckReport& r) {
  auto bytes = base::ReadSmallFile(fs, shardDir + "/" + kDirSnapFile, kDirSnapReadFloor);
  // A snapshot that is absent or does not parse is no finding. The false returned here makes
  // checkUnfinishedTxns treat the shard as one the open walks.
  if (!bytes) return false;
  auto snap = parseDirSnapshot(std::move(*bytes));
  if (!snap) return false;
  // The sizes come from the segments already checked, so checkItems must have filled the report
  // first. A name that no checked segment has counts as 0 bytes present.
  auto lost = dirSnapLosses(
      *snap,
      [&](std::string_view name) -> std::uint64_t {
        const std::string path = shardDir + "/" + std::string(name);
        for (const FsckSegment& s : r.Segments) {
          if (s.Path == path) return static_cast<std::uint64_t>(s.Size);
        }
        return 0;
      },
      [&](std::string_view name, std::uint64_t off) -> std::optional<std::uint64_t> {
        auto fd = fs.Open(shardDir + "/" + std::string(name), base::kRead);
        if (!fd) return std::nullopt;
        auto end = frameEndAt(fs, *fd, off);
        (void)fs.Close(*fd);
        return end;
      });
  for (LostSegment& l : lost) {
    // Losses carry the bare file name. The full path is put together first because the comparison
    // with each segment's path below depends on it.
    l.path = shardDir + "/" + l.path;
    if (l.held) {
      // As the open counts them: what the segment still holds, loaded or
      // not, is not lost with the rest.
      std::uint64_t accounted = 0;
      for (const FsckSegment& s : r.Segments) {
        if (s.Path != l.path) continue;
        accounted += static_cast<std::uint64_t>(s.dataRecords);
        // Damaged runs in the middle are already reported with their own record counts, so they
        // must not be lost a second time here. With 90 data records and a damaged run of 10, the
        // segment accounts for 100. A torn tail is not added.
        for (const FsckDamage& d : s.Damage)
          if (!d.Trailing) accounted += static_cast<std::uint64_t>(d.Records);
      }
      settleCountedLoss(l, accounted);
    }
    r.SnapshotLosses.push_back(std::move(l));
  }
  return true;
}

// A torn tail alone is not counted damage: it is printed with its segment but adds nothing to the
// unreadable records and does not make the table damaged.
bool hasCountedDamage(const FsckSegment& s) {
  return std::any_of(s.Damage.begin(), s.Damage.end(), [](const FsckDamage& d) { return !d.Trailing; });
}

// A segment whose records a reader cannot trust or reach although their
// frames verify.
bool unsoundPayloadOrDict(const FsckSegment& s) {
  return !s.ColumnarMismatch.empty() || !s.ListSectionDamage.empty() || s.DictDamaged || s.DictUndecodable;
}

// The lines of one segment printed for a finding.
void appendSegment(std::string& out, const FsckSegment& s) {
  out += fmt::format("  {}: {} records, sidecar {}\n", base::BaseName(s.Path), s.Records, s.Sidecar);
  if (s.ColumnarUnsupported) {
    out += fmt::format(
        "    UNSUPPORTED columnar payload format version {} (this build reads 0-{}){}: not damage; open the "
        "collection with a build that reads it, and repair will not touch this segment\n",
        s.ColumnarVersion, 5, s.ColumnarUnsupportedReason.empty() ? "" : " [" + s.ColumnarUnsupportedReason + "]");
  }
  // A record count of 0 means the number is not known, not that nothing was lost, so it is printed
  // in words. The totals still add 0 for such a run.
  for (const FsckDamage& d : s.Damage) {
    out += fmt::format("    {} at {} (+{} bytes, {}, {})\n", d.Trailing ? "torn tail" : "DAMAGE", d.Offset, d.Length,
                       d.Records == 0 ? std::string("record count unknown (framing lost)")
                                      : fmt::format("{} record(s)", d.Records),
                       d.Reason);
  }
  if (!s.ColumnarMismatch.empty()) {
    out += fmt::format(
        "    COLUMNAR PAYLOAD DOES NOT MATCH ITS RECORDS ({} row(s) or record(s)): {}; read through it, records "
        "would return other records' values; if a repair rewrote this segment, the original is in {}/\n",
        s.ColumnarMismatchRows, s.ColumnarMismatch, "quarantine");
  }
  if (!s.ListSectionDamage.empty()) {
    out += fmt::format(
        "    LIST COLUMNS DAMAGED: {}; the records of that block hold placeholders for lists stored only there, so "
        "reading them fails; repair leaves this segment alone\n",
        s.ListSectionDamage);
  }
  if (s.DictDamaged) {
    out +=
        "    DICTIONARY DAMAGED: every record of this segment is keyed by its attribute dictionary, so none can be "
        "read; repair leaves this segment alone\n";
  }
  if (s.DictUndecodable) {
    out += fmt::format(
        "    UNDECODABLE with dicts/{}.zst: none of {} sampled record(s) decodes, so a reader gets none of this "
        "segment's records\n",
        s.DictID, s.probed);
  }
  const bool counted = hasCountedDamage(s);
  // Printed only next to a finding that would otherwise lead the reader to expect a repair; a
  // sound columnarized segment gets no such line.
  if (s.Columnarized && (!s.ColumnarMismatch.empty() || !s.ListSectionDamage.empty() || counted)) {
    out +=
        "    columnarized: repair leaves this segment alone; its records cannot move without rewriting its "
        "columnar payload\n";
  }
  // Within the trusted extent a normal open does not walk the records. If the sidecar lists
  // damaged spans the open skips them; if it lists none, nothing at open time would point to the
  // damage, and the note says so.
  if (s.ExtentTrusted && !s.Damage.empty()) {
    if (s.SidecarDamage > 0) {
      out += fmt::format(
          "    note: inside the sidecar's trusted extent, which records {} damaged span(s) that a normal open "
          "skips\n",
          s.SidecarDamage);
    } else {
      out += "    note: inside the sidecar's trusted extent -- a normal open will not notice\n";
    }
  }
  // The two outcomes differ in what happens past the damage: when recovered, the records after it
  // are loaded; otherwise they are left behind. If a dictionary or columnar payload lies there
  // too, the records before it are lost to the reader as well.
  if (s.OpenStop) {
    const OpenDamageStop& o = *s.OpenStop;
    if (o.Recovered) {
      out += fmt::format(
          "    note: no trusted extent, so a normal open walks to the damage at {}; the framing past it is proven, "
          "so the open continues and loads the {} readable record(s) after it, setting {} damaged span(s) aside",
          o.Offset, o.Loaded, o.Damaged);
      if (s.DictDamaged) out += "; the attribute dictionary is among them, so the segment's records cannot be read";
    } else {
      out += fmt::format(
          "    note: no trusted extent, so a normal open stops at {} and does not load the {} readable record(s) "
          "after it",
          o.Offset, o.Records);
      if (o.Dictionary) {
        out += "; the attribute dictionary is past it too, so the records before it cannot be read either";
      } else if (o.ColumnarPayload) {
        out += "; the columnar payload is past it too, so the records before it cannot be read either";
      }
    }
    out += '\n';
  }
}

// The count in the heading is that of the list kept in the report, which Fsck cuts at
// kFsckSupersedeMax, so it can be lower than the number found.
void appendSupersede(std::string& out, const FsckReport& r) {
  out += fmt::format("  {} record(s) with an impossible supersededBySeq (highest commit seen: {}):\n",
                     r.Supersede.size(), r.MaxSeq);
  for (const FsckSupersede& e : r.Supersede) {
    out += fmt::format("    {}@{} key={} seq={} supersededBy={} -- {}\n", base::BaseName(e.Path), e.Off,
                       base::Quote(e.Key), e.Seq, e.Sup, e.Why);
  }
  out +=
      "    That field is not covered by the record checksum, and it alone\n"
      "    decides whether a record is live, so such a key may simply not be\n"
      "    returned. Repair is a JUDGEMENT CALL and fsck will not make it: a\n"
      "    corrupted tombstone is indistinguishable from a real delete, so\n"
      "    restoring the record could un-delete data someone removed.\n";
}

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The sound records of a decodable segment that a normal open does not load:
// those past damage it cannot prove its way across, or every one when the
// record they all need lies past it.
std::int64_t openLeavesBehind(const FsckSegment& s) {
  // Segments with a dictionary problem give 0 because their records are left out of the readable
  // total as a whole; taking these off as well would count them twice.
  if (!s.OpenStop || s.OpenStop->Recovered || s.DictUnusable || s.DictDamaged || s.DictUndecodable) return 0;
  const OpenDamageStop& o = *s.OpenStop;
  if (o.Dictionary || o.ColumnarPayload) return s.Records;
  // Capped at the segment's own records, so that subtracting it never takes a segment below zero.
  // With 500 records and 120 past the stop the result is 120; with the dictionary past the stop it
  // is all 500.
  return std::min<std::int64_t>(o.Records, s.Records);
}

std::int64_t snapshotLostRecords(const FsckReport& r) {
  std::int64_t n = 0;
  for (const LostSegment& l : r.SnapshotLosses) n += static_cast<std::int64_t>(l.records);
  return n;
}

}  // namespace

// Sets BaseCodecMissing and nothing else. The readable and unreadable counts, fsckDamaged and the
// text all read that flag, and Fsck does not call this itself, so it has to run on the report
// before any of them is asked for.
void fsckBaseCodec(base::Fs& fs, const std::string& tableDir, FsckReport& r) {
  auto shard = fs.Stat(tableDir + "/0");
  // Without a directory for shard 0 the flag keeps its value and no segment data is looked at.
  if (!shard || !shard->isDir) return;
  if (fs.Stat(tableDir + "/basecodec")) return;
  r.BaseCodecMissing = shardDataCompressed(fs, tableDir);
}

namespace {
// The total as if the table opened, with a missing codec file or a refusal ignored. A segment of
// 1000 records with 120 left behind, in a table with 5 unfinished ones, gives 875.
std::int64_t recordsReadableWithCodec(const FsckReport& r) {
  std::int64_t n = 0;
  for (const FsckSegment& s : r.Segments)
    if (!s.DictUnusable && !s.DictDamaged && !s.DictUndecodable) n += s.Records - openLeavesBehind(s);
  for (const FsckUnfinished& u : r.Unfinished) n -= u.Records;
  return n;
}
}  // namespace

namespace {
// The table layer refuses to open the table at all.
bool refusedWhole(const FsckReport& r) { return r.BaseCodecMissing || !r.OpenRefusals.empty(); }
}  // namespace

// The whole table counts as 0 when the open refuses it, however sound its segments are;
// fsckUnreadableRecords then takes over the same number.
std::int64_t fsckReadableRecords(const FsckReport& r) {
  return refusedWhole(r) ? 0 : recordsReadableWithCodec(r);
}

std::int64_t fsckUnreadableRecords(const FsckReport& r) {
  // Refused whole, the table serves none of its records until the file is back.
  std::int64_t n = refusedWhole(r) ? recordsReadableWithCodec(r) : 0;
  for (const FsckSegment& s : r.Segments) {
    for (const FsckDamage& d : s.Damage)
      if (!d.Trailing) n += d.Records;
    // Segments whose dictionary is missing are not added; the text has a separate line for them.
    // For the segments that are added, openLeavesBehind gives 0, so the next line does not add
    // their records again.
    if (!s.DictUnusable && (s.DictDamaged || s.DictUndecodable)) n += s.Records;
    n += openLeavesBehind(s);
  }
  return n + snapshotLostRecords(r);
}

// Leftovers, unfinished transactions, impossible supersede fields, mislabelled dictionaries and
// damaged trailers appear in the text but do not make the table damaged. A stray does.
bool fsckDamaged(const FsckReport& r) {
  if (refusedWhole(r)) return true;
  if (!r.Strays.empty() || !r.DictsMissing.empty() || !r.SnapshotLosses.empty()) return true;
  return std::any_of(r.Segments.begin(), r.Segments.end(), [](const FsckSegment& s) {
    return hasCountedDamage(s) || unsoundPayloadOrDict(s) || openLeavesBehind(s) > 0;
  });
}

base::Result<FsckReport> Fsck(base::Fs& fs, const std::string& tableDir) {
  FsckReport r;
  r.Dir = tableDir;
  // Comes first because every later segment check needs the list of present dictionaries and the
  // kits made from it.
  VELMAR_ASSIGN_OR_RETURN(const dictProbeKits kits, fsckDictFiles(fs, tableDir, r));

  std::set<std::uint32_t> missing;
  VELMAR_ASSIGN_OR_RETURN(auto entries, fsckListDir(fs, tableDir));
  // Files of all shards go into one list, so that the threads of checkItems are shared over the
  // whole table and not started again for every shard.
  std::vector<shardItem> items;
  for (const base::DirEntry& e : entries) {
    if (!fsckShardEntry(e)) continue;
    VELMAR_TRY(listShard(fs, tableDir + "/" + e.name, items));
  }
  checkItems(fs, items, kits, r, missing);
  std::vector<std::string> shardDirs;
  std::vector<bool> snapped;
  // A second pass, because checkSnapshot compares against the finished segments. Both vectors grow
  // together and with the same filter, so the same position in each means the same shard.
  for (const base::DirEntry& e : entries) {
    if (!fsckShardEntry(e)) continue;
    shardDirs.push_back(tableDir + "/" + e.name);
    snapped.push_back(checkSnapshot(fs, shardDirs.back(), r));
  }
  checkUnfinishedTxns(fs, tableDir, shardDirs, snapped, r);

  // Has to follow checkItems, which fills the missing set while filing the segments.
  VELMAR_TRY(fsckDictFindings(fs, tableDir, missing, r));

  // The maximum must be complete over all segments before any supersede field is judged against
  // it, so this cannot be merged with the loop below.
  for (const FsckSegment& s : r.Segments) r.MaxSeq = std::max(r.MaxSeq, s.maxSeq);
  if (const fsckCommitSeqResult c = fsckCommitSeq(fs, tableDir); c.known) {
    r.CommitSeqKnown = true;
    r.MaxSeq = std::max(r.MaxSeq, c.seq);
  }
  for (const FsckSegment& s : r.Segments) {
    for (const FsckSupersede& e : s.supersede) {
      // A record cannot be superseded by its own or an earlier commit: 40 superseded by 40 is
      // reported at once. One superseded by 90 when the highest commit is 80 is reported only if
      // the commit sequence is known, since the segments alone may not show the latest commit.
      if (e.Seq >= e.Sup || (r.CommitSeqKnown && e.Sup > r.MaxSeq)) r.Supersede.push_back(e);
    }
  }
  std::stable_sort(r.Supersede.begin(), r.Supersede.end(), [](const FsckSupersede& a, const FsckSupersede& b) {
    if (a.Path != b.Path) return a.Path < b.Path;
    return a.Off < b.Off;
  });
  // Cut after sorting, so the entries kept are the first by path and offset and two runs over the
  // same table keep the same ones.
  if (r.Supersede.size() > kFsckSupersedeMax) r.Supersede.resize(kFsckSupersedeMax);
  // The order is that of the text, so shard 10 comes before shard 2. It happens last; the steps
  // above look segments up by path and do not depend on it.
  std::stable_sort(r.Segments.begin(), r.Segments.end(),
                   [](const FsckSegment& a, const FsckSegment& b) { return a.Path < b.Path; });
  return r;
}

std::string FsckReport::String() const {
  std::string out = fmt::format("fsck {}\n", Dir);
  std::int64_t unusable = 0, undecodable = 0, runs = 0, runRecords = 0, mismatched = 0, dictDamaged = 0,
               dictDamagedRecords = 0;
  bool listDamaged = false;
  std::int64_t undecodableSegs = 0, undecodableRecords = 0;
  for (const FsckSegment& s : Segments) {
    if (s.DictUnusable) {
      ++unusable;
      undecodable += s.Records;
    }
    for (const FsckDamage& d : s.Damage) {
      if (d.Trailing) continue;
      ++runs;
      runRecords += d.Records;
    }
    if (!s.ColumnarMismatch.empty()) ++mismatched;
    if (s.DictDamaged) {
      ++dictDamaged;
      // Records already counted undecodable are not counted twice.
      if (!s.DictUnusable) dictDamagedRecords += s.Records;
    }
    if (!s.ListSectionDamage.empty()) listDamaged = true;
    if (s.DictUndecodable) {
      ++undecodableSegs;
      undecodableRecords += s.Records;
    }
  }
  out += fmt::format("  {} segment(s), {} record(s) readable\n", Segments.size(), fsckReadableRecords(*this));
  if (BaseCodecMissing)
    out += fmt::format("  MISSING basecodec: the segments hold {} compressed record(s), so the server refuses to open "
                       "the table; put the file back (it holds the 4 bytes \"zstd\")\n",
                       recordsReadableWithCodec(*this));
  for (const FsckStray& f : OpenRefusals)
    out += fmt::format("  REFUSED {}: the server refuses to open the table: {}\n", f.Path, f.Why);
  if (unusable > 0) {
    out += fmt::format(
        "  {} segment(s), {} record(s) UNDECODABLE: their compression dictionary is missing or does not load\n",
        unusable, undecodable);
  }
  std::int64_t leftBehind = 0;
  for (const FsckSegment& s : Segments) leftBehind += openLeavesBehind(s);
  const std::int64_t lostRecords = snapshotLostRecords(*this);
  if (runs > 0) out += fmt::format("  {} damaged run(s), {} record(s) unreadable\n", runs, runRecords);
  if (leftBehind > 0)
    out += fmt::format("  {} sound record(s) past damage that a normal open does not load\n", leftBehind);
  if (!SnapshotLosses.empty())
    out += fmt::format("  {} segment(s) deleted or cut short since the last clean close, {} current record(s) lost\n",
                       SnapshotLosses.size(), lostRecords);
  if (runs == 0 && leftBehind == 0 && SnapshotLosses.empty() && mismatched == 0 && dictDamaged == 0 &&
      !listDamaged && !refusedWhole(*this) && undecodableSegs == 0)
    out += "  no damage found\n";
  if (undecodableSegs > 0)
    out += fmt::format(
        "  {} segment(s), {} record(s) UNDECODABLE: their dictionary file is there, but none of the sampled "
        "records decodes with it (the file is damaged or not the one they were written with)\n",
        undecodableSegs, undecodableRecords);
  if (mismatched > 0) out += fmt::format("  {} segment(s) whose columnar payload does not match its records\n", mismatched);
  // The records that need a damaged attribute dictionary are unreadable; the
  // count says so, so that the table's lines add up to its summary.
  if (dictDamaged > 0)
    out += fmt::format("  {} segment(s) with a damaged attribute dictionary, {} record(s) unreadable\n", dictDamaged,
                       dictDamagedRecords);

  for (const FsckSegment& s : Segments) {
    // Wider than what fsckDamaged looks for: a torn tail, a sidecar that is not "ok" or an
    // unsupported columnar version gets a segment printed even when the table counts as undamaged.
    if (!s.Damage.empty() || s.Sidecar != "ok" || s.ColumnarUnsupported || unsoundPayloadOrDict(s))
      appendSegment(out, s);
  }
  if (!Supersede.empty()) appendSupersede(out, *this);
  for (const FsckStray& s : Strays) out += fmt::format("  IGNORED {}: {}\n", s.Path, s.Why);
  for (const FsckStray& s : Leftovers) out += fmt::format("  LEFTOVER {}: {}\n", s.Path, s.Why);
  for (const FsckUnfinished& u : Unfinished) {
    out += fmt::format(
        "  UNFINISHED {}: {} record(s) of a transaction over several shards that did not finish before a crash; "
        "the open leaves them out\n",
        u.ShardDir, u.Records);
  }
  for (const LostSegment& l : SnapshotLosses) {
    out += fmt::format(
        "  LOST {}: the last clean close recorded {} byte(s) of records, the file holds {}; {} current record(s) are "
        "gone\n",
        l.path, l.recorded, l.present, l.records);
  }
  for (const FsckDictFile& f : DictsDamaged) out += fmt::format("  DAMAGED dictionary {}: {} -- {}\n", f.ID, f.Path, f.Why);
  for (const FsckDictCheck& c : DictChecks)
    out += fmt::format("  DICTIONARY MISMATCH {}: {}\n", base::BaseName(c.Path), c.Verdict());
  for (const FsckDictLabel& l : DictsMislabelled) {
    out += fmt::format(
        "  MISLABELLED {}: it carries dictionary id {}, not {} -- the segments naming {} would decode to nothing\n",
        l.Path, l.Names, l.FiledAs, l.FiledAs);
  }
  for (const FsckTrailer& t : Trailers) {
    // surveyTrailers sets either a reason or a list of failed sections, never both, and an empty
    // reason selects the second wording.
    if (!t.Why.empty()) {
      out += fmt::format("  DAMAGED trailer {}: {} (the segment's records are unaffected)\n", base::BaseName(t.Path), t.Why);
    } else {
      out += fmt::format("  DAMAGED trailer section(s) [{}] in {} (the rest of the trailer is intact)\n",
                         fmt::join(t.Sections, " "), base::BaseName(t.Path));
    }
  }
  // Dictionaries with 0, 1 or 2 segment copies are listed, those with 3 or more are not. An id
  // that no trailer carries is not in the map and counts as 0.
  constexpr std::int64_t kThin = 3;
  for (std::uint32_t id : DictsPresent) {
    auto it = DictReplicas.find(id);
    const std::int64_t n = it == DictReplicas.end() ? 0 : it->second;
    if (n < kThin) {
      out += fmt::format(
          "  THIN dictionary {}: {} of {} segment copies -- losing dicts/{}.zst would take the segments naming it\n",
          id, n, kThin, id);
    }
  }
  for (std::uint32_t id : DictsMissing) {
    // A copy in a segment is preferred over one in the attic because reopening brings it back with
    // no file to move by hand. An id found in both places gets this one line.
    if (contains(DictsInSegments, id)) {
      out += fmt::format("  RECOVERABLE dictionary {}: a copy is carried in a segment -- reopening the store restores it\n",
                         id);
    } else if (contains(DictsInAttic, id)) {
      out += fmt::format(
          "  RECOVERABLE dictionary {}: in dicts/attic/{}.zst -- move it back to dicts/ to read those segments\n", id,
          id);
    } else {
      out += fmt::format("  MISSING dictionary {}: segments naming it cannot be decoded\n", id);
    }
  }
  return out;
}

}  // namespace rovel::collections
