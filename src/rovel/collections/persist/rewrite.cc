/*
 * Puts one merged segment file in the place of several source files, by steps that can be picked
 * up again after a crash. The commit writes a checksummed marker naming the sources, renames the
 * output, lets the shard swap it in and then removes the sources; recovery reads what is left in
 * the directory and finishes or undoes the work. Nothing but the files passes between the two, so
 * both derive the final name from the temporary one through the same function. The order carries
 * the guarantee: the marker exists before the rename and goes only after the sources.
 */
#include "rovel/collections/persist/rewrite.h"

#include <set>

#include "base/atomic_file.h"
#include "base/crc.h"
#include "rovel/collections/store/dict_registry.h"

namespace rovel::collections {
namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  std::size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '\n';
    out += names[i];
  }
  return out;
}

void RemoveWithSidecar(base::Fs& fs, const std::string& path) {
  (void)fs.Unlink(path);
  (void)fs.Unlink(path + ".idx");
}

}  // namespace

std::string rewriteFinalName(std::string_view tmpName) {
  if (StartsWith(tmpName, kRewriteTmpPrefix)) tmpName.remove_prefix(kRewriteTmpPrefix.size());
  return "seg-" + std::string(tmpName);
}

std::string encodeRewriteMarker(const std::vector<std::string>& sources) {
  std::string names = JoinNames(sources);
  // The checksum leaves out the newline after the last name, because decodeRewriteMarker cuts
  // there and sums the same bytes. Sources a and b give the lines "a", "b" and "end 2 " plus eight
  // hex digits, with no newline at the end.
  return names + "\n" + fmt::format("end {} {:08x}", sources.size(), base::Crc32c(names));
}

std::optional<std::vector<std::string>> decodeRewriteMarker(std::string_view data) {
  std::size_t nl = data.rfind('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view names = data.substr(0, nl);
  std::string_view end = Trim(data.substr(nl + 1));
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The bound is inclusive, yet the loop ends: the last line sets e to names.size(), so pos
  // becomes one more than that. Empty names take one pass and yield an empty list.
  while (pos <= names.size()) {
    std::size_t e = names.find('\n', pos);
    if (e == std::string_view::npos) e = names.size();
    std::string_view line = Trim(names.substr(pos, e - pos));
    if (!line.empty()) out.emplace_back(line);
    pos = e + 1;
  }
  // The count is of the non-blank names kept, but the checksum is over the raw bytes before
  // trimming.
  if (end != fmt::format("end {} {:08x}", out.size(), base::Crc32c(names))) return std::nullopt;
  return out;
}

bool isShardSegmentName(std::string_view name) {
  return name.find('/') == std::string_view::npos && recoveredSegmentDictID(name).has_value();
}

bool commitRewriteFiles(base::Fs& fs, const std::string& shardDir, const std::string& tmpName,
                        const std::vector<std::string>& sources, const RewriteHooks& hooks) {
  const std::string tmpPath = shardDir + "/" + tmpName;
  const std::string marker = tmpPath + std::string(kRewriteMarkerSuffix);
  const std::string finalPath = shardDir + "/" + rewriteFinalName(tmpName);
  // Follows the output through the rename, so that abandon removes it under the name it has at
  // that moment.
  std::string outPath = tmpPath;
  bool markerWritten = false;
  auto abandon = [&] {
    if (hooks.discardOutput) {
      hooks.discardOutput(outPath);
    } else {
      RemoveWithSidecar(fs, outPath);
    }
    // Output first: a marker left without its output rolls back at the next load.
    if (markerWritten) (void)fs.Unlink(marker);
    (void)fs.SyncDir(shardDir);
    return false;
  };
  if (hooks.prepare && !hooks.prepare()) return abandon();
  // The output's own name must be durable before a marker can point at it.
  if (!fs.SyncDir(shardDir)) return abandon();
  // A failed write may still have left a file under the marker's name, and markerWritten is not
  // yet set, so it is unlinked here rather than by abandon.
  if (!base::WriteFileAtomic(fs, marker, encodeRewriteMarker(sources))) {
    (void)fs.Unlink(marker);
    return abandon();
  }
  markerWritten = true;
  if (!fs.Rename(tmpPath, finalPath)) return abandon();
  outPath = finalPath;
  if (!fs.SyncDir(shardDir)) return abandon();
  // The last step that can abandon; from here on failures are ignored, since the shard already
  // uses the output.
  if (hooks.swap && !hooks.swap(finalPath)) return abandon();
  if (hooks.deleteSources) {
    hooks.deleteSources();
  } else {
    for (const std::string& s : sources) RemoveWithSidecar(fs, shardDir + "/" + s);
  }
  // The removals must be durable before the marker that names them goes.
  (void)fs.SyncDir(shardDir);
  (void)fs.Unlink(marker);
  (void)fs.SyncDir(shardDir);
  return true;
}

MergeRecovery finishPendingMerges(base::Fs& fs, const std::string& shardDir) {
  MergeRecovery r;
  auto entries = fs.ListDir(shardDir);
  if (!entries) return r;
  bool changed = false;
  for (const base::DirEntry& e : *entries) {
    if (e.isDir || !EndsWith(e.name, kRewriteMarkerSuffix)) continue;
    const std::string markerPath = shardDir + "/" + e.name;
    const std::string tmpName = e.name.substr(0, e.name.size() - kRewriteMarkerSuffix.size());
    const std::string finalName = rewriteFinalName(tmpName);
    const std::string tmpPath = shardDir + "/" + tmpName, finalPath = shardDir + "/" + finalName;
    auto data = base::ReadSmallFile(fs, markerPath);
    if (!data) continue;  // left for the sweep below: rolled back
    auto sources = decodeRewriteMarker(*data);
    if (!sources) {
      // A torn marker was never committed, so the output never took the
      // sources' place: keep the sources. An output already under its final
      // name cannot come from a torn marker; keep it too rather than guess.
      r.badMarkers.push_back(e.name);
      if (fs.Exists(tmpPath)) {
        RemoveWithSidecar(fs, tmpPath);
        r.rolledBack.push_back(tmpName);
      }
      (void)fs.Unlink(markerPath);
      changed = true;
      continue;
    }
    if (!fs.Exists(finalPath)) {
      if (!fs.Exists(tmpPath)) {
        (void)fs.Unlink(markerPath);
        changed = true;
        continue;
      }
      // The new name must be durable before a source is removed, or a crash could lose both
      // copies. If either call fails, this marker's sources are not touched.
      if (!fs.Rename(tmpPath, finalPath) || !fs.SyncDir(shardDir)) continue;
    }
    for (const std::string& name : *sources) {
      // A marker that lists its own output must not delete the merged data.
      if (name == finalName) continue;
      if (!isShardSegmentName(name)) {
        r.refused.push_back(name);
        continue;
      }
      RemoveWithSidecar(fs, shardDir + "/" + name);
    }
    (void)fs.SyncDir(shardDir);
    (void)fs.Unlink(markerPath);
    r.rolledForward.push_back(finalName);
    changed = true;
  }
  for (const base::DirEntry& e : *entries) {
    if (e.isDir || !StartsWith(e.name, kRewriteTmpPrefix)) continue;
    const std::string path = shardDir + "/" + e.name;
    // The listing predates the loop above, so entries it removed or renamed are skipped, as is an
    // output whose marker still exists.
    if (fs.Exists(path + std::string(kRewriteMarkerSuffix)) || !fs.Exists(path)) continue;
    RemoveWithSidecar(fs, path);
    // Markers and half-written temporaries are removed but not reported, as they are not outputs.
    if (!EndsWith(e.name, kRewriteMarkerSuffix) && !EndsWith(e.name, ".tmp")) {
      r.rolledBack.push_back(e.name);
    }
    changed = true;
  }
  if (changed) (void)fs.SyncDir(shardDir);
  return r;
}

}  // namespace rovel::collections
