// Test helpers: memory segments filled with records parsed from text, encoded
// with interned names, and usable probes written briefly.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/index/usable_probe.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/testing/test_records.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections::testing {

// One intern table serves all records added here, so specs and probes used with this segment need
// their ids from it.
struct SegFill {
  wire::InternTable intern;
  std::shared_ptr<Segment> seg = Segment::NewMemory(0, std::uint64_t{64} << 20, IdentityCodec());
  std::vector<std::uint32_t> offs;
  std::uint64_t seq = 0;

  std::uint32_t add(std::string_view text) {
    std::string body;
    auto r = ParseRecord(text);
    EXPECT_TRUE(wire::Encode(body, r.get(), intern));
    return addBody(body);
  }
  // Appends an already encoded body under the next sequence number, which also makes its key
  // distinct: the first body gets "k1", the second "k2".
  std::uint32_t addBody(std::string_view body, std::uint32_t flags = 0) {
    ++seq;
    auto off = seg->appendFlagged(seq, kNoSeg, 0, "k" + std::to_string(seq), flags, body);
    EXPECT_TRUE(off);
    // Bodies flagged as not data go into the segment but not into offs, so offs lists data records
    // only, in the order added.
    if (!(flags & kFlagNotData)) offs.push_back(*off);
    return *off;
  }
  std::uint32_t used() const { return static_cast<std::uint32_t>(seg->used()); }
};

// A categorical probe takes its operands from svals, a numeric one from fvals.
inline usableProbe catP(std::uint32_t id, std::string op, std::vector<std::string> v) {
  usableProbe p;
  p.attrID = id;
  p.cat = true;
  p.op = std::move(op);
  p.svals = std::move(v);
  return p;
}

// cat keeps its default here, and that is what sets this apart from catP.
inline usableProbe numP(std::uint32_t id, std::string op, std::vector<double> v) {
  usableProbe p;
  p.attrID = id;
  p.op = std::move(op);
  p.fvals = std::move(v);
  return p;
}

}  // namespace rovel::collections::testing
