// The dictionary copies segment trailers carry: how many segments hold a
// replica of each dictionary, which trailers are damaged, and where a copy of
// each missing dictionary can still be found.
#include <algorithm>

#include "rovel/collections/dict_replica.h"
#include "rovel/collections/fsck.h"
#include "rovel/collections/seg_trailer.h"

namespace rovel::collections {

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
  if (missing.empty()) return m;
  const auto inSegments = sweepDictReplicas(fs, tableDir, countShardDirs(fs, tableDir), missing);
  for (std::uint32_t id : missing) {  // a std::set: ascending
    m.missing.push_back(id);
    if (std::find(attic.begin(), attic.end(), id) != attic.end()) m.inAttic.push_back(id);
    if (inSegments.contains(id)) m.inSegments.push_back(id);
  }
  return m;
}

}  // namespace rovel::collections
