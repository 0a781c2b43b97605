/*
 * Returns results that carry only the given path and dictionary id, or nothing at all, without
 * reading the file system.
 */
#include "rovel/collections/fsck.h"

namespace rovel::collections {

base::Result<FsckSegment> fsckSegment(base::Fs&, const std::string& path, std::uint32_t dictID,
                                      const dictProbeKit*) {
  FsckSegment s;
  s.Path = path;
  s.DictID = dictID;
  return s;
}

fsckCommitSeqResult fsckCommitSeq(base::Fs&, const std::string&) { return {}; }

}  // namespace rovel::collections
