// The dictionary copies segment trailers carry: how many segments hold a
// replica of each dictionary, which trailers are damaged, and where a copy of
// each missing dictionary can still be found.
#include <algorithm>

#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/fsck/fsck.h"
#include "rovel/collections/format/seg_trailer.h"

namespace rovel::collections {

// Tries the directories 0, 1, 2 and so on; the first that cannot be listed ends the walk without
// an error, so a table with no directory 0 gives an empty survey.
trailerSurvey surveyTrailers(base::Fs& fs, const std::string& tableDir) {
  trailerSurvey s;
  for (int shard = 0;; ++shard) {
    const std::string dir = tableDir + "/" + std::to_string(shard);
    auto entries = fs.ListDir(dir);
    if (!entries) break;
    for (const base::DirEntry& e : *entries) {
      if (e.isDir || e.name.size() < 4 || e.name.substr(e.name.size() - 4) != ".dat") continue;
      const std::string path = dir + "/" + e.name;
      segTrailer t;
      switch (readSegTrailerState(fs, path, t)) {
        case TrailerState::kNone:
          break;
        case TrailerState::kDamaged:
          s.damaged.push_back(
              FsckTrailer{path, "a trailer was written and its directory does not verify", {}});
          break;
        case TrailerState::kValid:
          // A trailer can verify as a whole and still have failed sections. It is then reported
          // with an empty reason, which makes the report's text list the sections instead, and the
          // dictionaries it does name still count as replicas.
          if (!t.failed.empty()) s.damaged.push_back(FsckTrailer{path, "", t.failed});
          for (std::uint32_t id : t.dictReplicaIDs()) s.replicas[id]++;
          break;
      }
    }
  }
  return s;
}

missingDicts locateMissingDicts(base::Fs& fs, const std::string& tableDir,
                                const std::set<std::uint32_t>& missing,
                                const std::vector<std::uint32_t>& attic) {
  missingDicts m;
  // With nothing missing, the sweep over the segments is skipped.
  if (missing.empty()) return m;
  const auto inSegments = sweepDictReplicas(fs, tableDir, countShardDirs(fs, tableDir), missing);
  for (std::uint32_t id : missing) {  // a std::set: ascending
    m.missing.push_back(id);
    if (std::find(attic.begin(), attic.end(), id) != attic.end()) m.inAttic.push_back(id);
    if (inSegments.contains(id)) m.inSegments.push_back(id);
  }
  return m;
}

base::Result<dictProbeKits> fsckDictFiles(base::Fs& fs, const std::string& tableDir,
                                          FsckReport& r) {
  const std::string dictDir = tableDir + "/dicts";
  VELMAR_ASSIGN_OR_RETURN(fsckDictsResult files, fsckDicts(fs, dictDir));
  // Must be set before the probe kits are built from it; fsckSegmentDict also searches this list
  // later.
  r.DictsPresent = std::move(files.present);
  r.DictsDamaged = std::move(files.damaged);
  return newDictProbeKits(fs, dictDir, r.DictsPresent);
}

void fsckSegmentDict(base::Fs& fs, FsckSegment& seg, const dictProbeKits& kits, FsckReport& r,
                     std::set<std::uint32_t>& missing) {
  // Id 0 means the segment names no dictionary, so there is nothing to look up.
  if (seg.DictID == 0) return;
  // The binary search needs DictsPresent in ascending order. A miss is collected in the set the
  // caller later hands to fsckDictFindings, so one id named by many segments is kept once.
  if (!std::binary_search(r.DictsPresent.begin(), r.DictsPresent.end(), seg.DictID)) {
    missing.insert(seg.DictID);
    seg.DictUnusable = true;
  }
  auto kit = kits.find(seg.DictID);
  FsckDictCheck c = checkSegDict(fs, seg.Path, seg.DictID, kit == kits.end() ? nullptr : &kit->second,
                                 seg.probed, seg.probeFailures);
  if (dictCheckReported(c)) r.DictChecks.push_back(std::move(c));
  // Needs at least one probe and no success: 8 failures of 8 set the flag, 7 of 8 do not. A
  // segment already marked unusable is left out, so its records are not counted under both
  // headings.
  if (!seg.DictUnusable && seg.probed > 0 && seg.probeFailures == seg.probed) seg.DictUndecodable = true;
}

base::Status fsckDictFindings(base::Fs& fs, const std::string& tableDir,
                              const std::set<std::uint32_t>& missing, FsckReport& r) {
  VELMAR_ASSIGN_OR_RETURN(fsckDictsResult attic, fsckDicts(fs, tableDir + "/dicts/attic"));
  // Appends to what fsckDictFiles assigned, so this must run after it; the other order would lose
  // the attic's findings.
  for (FsckDictFile& f : attic.damaged) r.DictsDamaged.push_back(std::move(f));
  trailerSurvey s = surveyTrailers(fs, tableDir);
  r.DictReplicas = std::move(s.replicas);
  r.Trailers = std::move(s.damaged);
  r.DictsMislabelled = fsckDictLabels(fs, tableDir + "/dicts");
  missingDicts m = locateMissingDicts(fs, tableDir, missing, attic.present);
  r.DictsMissing = std::move(m.missing);
  r.DictsInAttic = std::move(m.inAttic);
  r.DictsInSegments = std::move(m.inSegments);
  return {};
}

}  // namespace rovel::collections
