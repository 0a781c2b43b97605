// A stand-in for the merge pass's commit of a concatenated run, for tests
// and benchmarks: the staged output replaces the run through the crash-safe
// file rewrite, taking the first source's slot, the other slots emptied.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/persist/rewrite.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/sidecar_lifecycle.h"

namespace rovel::collections::testing {

// A stand-in for the merge's commit: the output replaces the run through
// the crash-safe file rewrite, taking the first source's slot.
inline bool CommitRun(Collection& c, const std::vector<std::shared_ptr<Segment>>& run, const std::shared_ptr<Segment>& out) {
  base::Fs& fs = *c.storeFs();
  Shard& sh = c.shard(0);
  const std::string shardDir = c.storeDir() + "/0";
  const std::string tmpName(base::BaseName(out->path()));
  std::vector<std::string> sources;
  for (const auto& s : run) sources.emplace_back(base::BaseName(s->path()));
  // The first source's records are the output's first records, in order.
  std::vector<Shard::Reloc> relocs;
  {
    const std::shared_ptr<const colNative> nat = out->colNative.load();
    const std::string_view a(run[0]->data(), run[0]->used());
    std::size_t row = 0;
    std::uint64_t off = 0;
    while (off + kFrameHeader <= a.size()) {
      const std::uint32_t len = LoadU32(a.data() + off + kOffFrameLen);
      if (len == 0) break;
      const std::uint32_t flags = LoadU32(a.data() + off + kOffFlags);
      const auto o32 = static_cast<std::uint32_t>(off);
      relocs.push_back({o32, (flags & kFlagNotData) ? Shard::kRelocDropped : nat->seg.offsetAt(row++)});
      off += len;
    }
  }
  const bool evicted = run[0]->keysEvicted.load() != nullptr;
  std::unique_ptr<const KeyIndex> keys;
  if (evicted && (keys = c.copyKeyIndex(*out)) == nullptr) return false;
  bool swapped = false;
  RewriteHooks hooks;
  hooks.prepare = [&] { return static_cast<bool>(out->flush()); };
  hooks.swap = [&](const std::string& finalPath) {
    out->setRenamed(finalPath);
    auto t = sh.lockWrite();
    swapped = sh.swapResealedLocked(run[0], out, relocs);
    if (swapped) {
      for (std::size_t i = 1; i < run.size(); i++) sh.emptySlotLocked(run[i]->id());
      if (evicted) Collection::adoptCopyKeys(*out, std::move(keys));
    }
    sh.unlockWrite(t);
    return swapped;
  };
  hooks.deleteSources = [&] {
    for (const auto& s : run) {
      (void)fs.Unlink(s->path() + ".idx");
      if (s->retire()) (void)s->reapAndHook();
    }
  };
  if (!commitRewriteFiles(fs, shardDir, tmpName, sources, hooks)) return false;
  sealSegmentIndex(c, fs, *out, nullptr);
  return swapped;
}

}  // namespace rovel::collections::testing
