// Record samples: a bounded, randomly chosen set of a store's recent records,
// drawn without decoding the table (Collection::collectSamplesRecent). What
// learns from the data rather than from the workload starts from them.
//
// Every sample is a self-contained encoded record in the naming form stored in
// its segment; the samples are copied out of the segment windows, so they
// outlive the windows, which are released as soon as each shard is done. The
// samples of one call lie end to end in one buffer, so drawing many small
// records costs no allocation per record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rovel::collections {

// Byte budget of the count form and default scan limit per shard (64 MiB),
// and the default byte budget when a caller gives none.
inline constexpr std::int64_t kSampleCountBudget = 67'108'864;
inline constexpr std::int64_t kSampleScanLimit = 67'108'864;
inline constexpr std::int64_t kSampleDefaultBudget = 458'752;

// Returns an unsigned 64-bit random number; called only from the sampling task.
using RandomSource = std::function<std::uint64_t()>;
// The process-wide uniform generator (one stream per thread), safe from any thread.
std::uint64_t processRandom();

class RecordSamples {
 public:
  std::size_t size() const { return at_.size(); }
  bool empty() const { return at_.empty(); }
  // Total length of the samples.
  std::size_t bytes() const { return buf_.size(); }
  std::string_view operator[](std::size_t i) const {
    return std::string_view(buf_).substr(at_[i].first, at_[i].second);
  }
  void add(std::string_view rec) {
    at_.emplace_back(buf_.size(), rec.size());
    buf_.append(rec);
  }

 private:
  std::string buf_;
  std::vector<std::pair<std::size_t, std::size_t>> at_;  // offset and length in buf_
};

struct columnarBlock;

// Region kinds of the region sampler: a block's compressed cold numbers,
// strings and cold tails.
inline constexpr int kRegionColdNum = 0, kRegionStrings = 1, kRegionCold = 2;
inline constexpr std::size_t kRegionPiece = 4096;

// The decompressed bytes of one region of a block (in scratch or the
// block's store); empty for an empty span; false for a kind without a
// region or bytes that do not decompress.
bool regionRaw(const columnarBlock& b, int kind, std::string& scratch, std::string_view& out);
// Pieces of one region kind over blocks, about budget bytes, each block its
// share (at least one piece's worth).
std::vector<std::string> sampleKind(const std::vector<const columnarBlock*>& blocks, int kind, std::int64_t budget);

}  // namespace rovel::collections
