// Verification of snapshot files against the manifests written beside them:
// a snapshot is good when its size and SHA-256 are the ones its manifest
// records. One file, or every snapshot of a directory, newest first.
//
// Verification only reads files and takes no lock, so it may run beside a
// snapshot being written (which is still under a temporary name and so not
// among a directory's snapshots). Every function is safe from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/manifest.h"

namespace server {

struct VerifyResult {
  std::string File;  // the path verified
  bool Ok = false;   // the file matches its manifest
  bool HasManifest = false;
  std::int64_t Bytes = 0;      // the file's size
  std::int64_t WantBytes = 0;  // the manifest's
  std::string SHA256;          // the file's, when it was computed
  std::string WantSHA256;      // the manifest's
  std::string Problem;         // why it is not Ok
  std::optional<server::Manifest> Manifest;
};

// Verifies the snapshot at path. A file without a manifest is no error (its
// Problem says it cannot be verified); a file that cannot be examined, a
// manifest that cannot be read, and a file that cannot be hashed are, and
// err receives it while the result keeps what was learnt before.
[[nodiscard]] VerifyResult VerifySnapshot(const std::string& path, base::Status& err);

// The names of dir's snapshot files (not directories), in listing order.
[[nodiscard]] base::Result<std::vector<std::string>> snapshotNames(const std::string& dir);

// Verifies every snapshot of dir, newest (greatest name) first. A file whose
// verification fails still has its result, with the error's text as Problem.
[[nodiscard]] base::Result<std::vector<VerifyResult>> VerifyDir(const std::string& dir);

}  // namespace server
