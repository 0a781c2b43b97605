/*
 * Keeps process-wide tallies of unreadable delta bases and unreadable records, one atomic slot per
 * reason, plus the latest decode failure. The count functions add to a slot, and the two map
 * functions read the slots back under their names. Counters use relaxed atomics, so a snapshot
 * taken during counting need not show one single moment.
 */
#include "rovel/collections/shard/read_failures.h"

#include "base/log.h"

namespace rovel::collections {
namespace {

// Indexed by ReadReason, so the order must match the enum: slot 5 is kReasonRecordCRC and reads
// "record-crc".
constexpr std::array<std::string_view, kReadReasonCount> kNames = {
    "none",          "not-visible",         "segment-gone",      "reassemble",
    "decode",        "record-crc",          "delta-no-versions", "delta-no-base",
    "delta-reassemble", "delta-decompress", "delta-flag-mismatch", "delta-base-decode",
    "delta-patch-decode", "delta-chain-broken", "delta-index-pending", "seal-failed",
};

using Counters = std::array<std::atomic<std::uint64_t>, kReadReasonCount>;
Counters gBase{};
Counters gRecords{};
// Swapped as a whole pointer, so a reader sees the stage and error of one failure together and may
// keep them after a newer one is stored.
std::atomic<std::shared_ptr<const decodeFailure>> gLastDecode;

std::map<std::string, std::uint64_t> snapshot(const Counters& c) {
  std::map<std::string, std::uint64_t> out;
  for (std::size_t i = 0; i < kReadReasonCount; i++) {
    if (auto n = c[i].load(std::memory_order_relaxed)) out.emplace(kNames[i], n);
  }
  return out;
}

}  // namespace

std::string_view ReadReasonName(std::size_t reason) {
  return reason < kReadReasonCount ? kNames[reason] : std::string_view("unknown");
}

void countUnreadableBase(ReadReason reason) {
  // The remainder keeps an out-of-range value inside the array: 16 is counted under slot 0.
  gBase[reason % kReadReasonCount].fetch_add(1, std::memory_order_relaxed);
}

std::map<std::string, std::uint64_t> UnreadableBaseReasons() { return snapshot(gBase); }

void countUnreadableRecord(ReadReason reason) {
  const std::size_t r = reason % kReadReasonCount;
  // fetch_add returns the count before the addition, so concurrent callers each get a different n
  // and one power of two is logged once.
  const std::uint64_t n = gRecords[r].fetch_add(1, std::memory_order_relaxed) + 1;
  // A record a read passes over is lost to that answer: said in the log at the
  // first of each reason and at every doubling, so that damage met by every
  // scan neither goes unsaid nor floods the log.
  if (r != kReasonNotVisible && (n & (n - 1)) == 0)
    base::LogWarn("collections: a stored record could not be read and was left out of the answer",
                  {{"reason", std::string(kNames[r])}, {"unreadable_so_far", std::to_string(n)}});
}

std::map<std::string, std::uint64_t> UnreadableRecordReasons() { return snapshot(gRecords); }

void noteDecodeFailure(std::string_view stage, const std::optional<base::Error>& err) {
  if (!err) return;
  gLastDecode.store(std::make_shared<const decodeFailure>(
      decodeFailure{std::string(stage), err->message()}));
}

std::shared_ptr<const decodeFailure> lastDecodeFailure() { return gLastDecode.load(); }

void resetReadFailuresForTest() {
  for (auto& c : gBase) c.store(0);
  for (auto& c : gRecords) c.store(0);
  gLastDecode.store(nullptr);
}

}  // namespace rovel::collections
