/*
 * Builds a report holding the table directory's path, which its text form renders as one
 * newline-terminated line.
 */
#include "rovel/collections/fsck.h"

namespace rovel::collections {

base::Result<FsckReport> Fsck(base::Fs&, const std::string& tableDir) {
  FsckReport r;
  r.Dir = tableDir;
  return r;
}

std::string FsckReport::String() const { return "fsck " + Dir + "\n"; }

}  // namespace rovel::collections
