// The options of a small append-only store for the merge tests: one shard of
// 4 KiB segments, so a few hundred records make dozens of sealed segments.
#pragma once

#include <string>

#include "rovel/collections/shard/options.h"

namespace rovel::collections::testing {

inline Options smallArchiveOptions(const std::string& dir, const std::string& zoneAttr) {
  Options o;
  o.Dir = dir;
  o.AppendOnly = true;
  o.Shards = 1;
  o.SegmentSize = 4096;
  o.ZoneAttrs = {zoneAttr};
  return o;
}

}  // namespace rovel::collections::testing
