// Why a stored record could not be read. The read path never fails a walk for
// an unreadable record: it passes over it (a key lookup reads it as absent) and
// counts it here by reason. Error values compare by identity through wrapping.
// Counters and the last decode failure are process-wide and thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rovel/collections/columnar/col_errors.h"

namespace rovel::collections {

inline const base::Error ErrRecordDamaged = base::Error::Sentinel("collections: record is damaged");
inline const base::Error ErrRecordChecksum =
    base::Error::Sentinel("collections: record failed its checksum");
inline const base::Error ErrSegDictUnusable = base::Error::Sentinel(
    "collections: segment's attribute dictionary is damaged or was not recovered");
inline const base::Error ErrDeltaUnmerged =
    base::Error::Sentinel("collections: delta record could not be merged into a whole ad");

// Reasons by index; the names are what status reports show.
enum ReadReason : std::uint8_t {
  kReasonNone = 0,
  kReasonNotVisible = 1,
  kReasonSegmentGone = 2,
  kReasonReassemble = 3,
  kReasonDecode = 4,
  kReasonRecordCRC = 5,
  kReasonDeltaNoVersions = 6,
  kReasonDeltaNoBase = 7,
  kReasonDeltaReassemble = 8,
  kReasonDeltaDecompress = 9,
  kReasonDeltaFlagMismatch = 10,
  kReasonDeltaBaseDecode = 11,
  kReasonDeltaPatchDecode = 12,
  kReasonDeltaChainBroken = 13,
  kReasonDeltaIndexPending = 14,
  kReasonSealFailed = 15,
};
inline constexpr std::size_t kReadReasonCount = 16;

// "none", "not-visible", ... "seal-failed".
std::string_view ReadReasonName(std::size_t reason);

// Unreadable delta bases, by reason.
void countUnreadableBase(ReadReason reason);
// Name -> count for every reason counted at least once.
std::map<std::string, std::uint64_t> UnreadableBaseReasons();

// Unreadable records met by reads (a slot for every reason), by reason.
void countUnreadableRecord(ReadReason reason);
std::map<std::string, std::uint64_t> UnreadableRecordReasons();

struct decodeFailure {
  std::string Stage;
  std::string Err;
};
// With an error, replaces the last decode failure; without, does nothing.
void noteDecodeFailure(std::string_view stage, const std::optional<base::Error>& err);
std::shared_ptr<const decodeFailure> lastDecodeFailure();

// Clears every counter and the last decode failure (tests).
void resetReadFailuresForTest();

}  // namespace rovel::collections
