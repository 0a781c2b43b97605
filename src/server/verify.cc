/*
 * Checks snapshot files against their manifests, cheapest test first: examine the file, read the
 * manifest, compare sizes, and only then hash the contents. A file that fails a check is described
 * in Problem, while a check that could not be carried out is reported through err. VerifyDir lists
 * the names with snapshotNames, sorts them and runs VerifySnapshot on each, so one bad file does
 * not stop the rest.
 */
#include "server/verify.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/fs.h"
#include "server/snapshot.h"

namespace server {

VerifyResult VerifySnapshot(const std::string& path, base::Status& err) {
  err = {};
  VerifyResult r;
  r.File = path;
  auto st = base::PosixFs().Stat(path);
  if (!st) {
    err = std::unexpected(st.error());
    return r;
  }
  r.Bytes = static_cast<std::int64_t>(st->size);

  auto m = ReadManifest(path);
  if (!m) {
    if (base::Is(m.error(), base::ErrNotFound)) {
      r.Problem =
          "no manifest beside this snapshot; it cannot be verified (written before manifests, or the manifest was "
          "lost)";
    } else {
      err = std::unexpected(m.error());
    }
    return r;
  }
  r.HasManifest = true;
  r.WantBytes = m->Bytes;
  r.WantSHA256 = m->SHA256;
  // Moved last: the wanted size and checksum are copied out of m above, before m gives up its
  // contents.
  r.Manifest = std::move(*m);

  // A size that differs settles it without reading the file.
  if (r.Bytes != r.WantBytes) {
    r.Problem = fmt::format("size is {} bytes, manifest says {} -- the file is truncated or was modified", r.Bytes,
                            r.WantBytes);
    return r;
  }
  auto d = digestFile(path);
  if (!d) {
    err = std::unexpected(d.error());
    return r;
  }
  r.SHA256 = std::move(d->sha256);
  if (r.SHA256 == r.WantSHA256) {
    r.Ok = true;
  } else {
    r.Problem = "checksum mismatch: the file's contents are not what was written";
  }
  return r;
}

base::Result<std::vector<std::string>> snapshotNames(const std::string& dir) {
  VELMAR_ASSIGN_OR_RETURN(auto entries, base::PosixFs().ListDir(dir));
  std::vector<std::string> names;
  for (auto& e : entries) {
    if (!e.isDir && isSnapshotName(e.name)) names.push_back(std::move(e.name));
  }
  return names;
}

base::Result<std::vector<VerifyResult>> VerifyDir(const std::string& dir) {
  VELMAR_ASSIGN_OR_RETURN(auto names, snapshotNames(dir));
  std::sort(names.begin(), names.end(), std::greater<>());
  std::vector<VerifyResult> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    base::Status err;
    VerifyResult r = VerifySnapshot(dir + "/" + name, err);
    // A Status tests false when it holds an error. The text replaces Problem, which VerifySnapshot
    // leaves empty whenever it sets err.
    if (!err) r.Problem = err.error().message();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace server
