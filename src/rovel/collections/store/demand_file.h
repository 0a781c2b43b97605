// The saved workload demand of a directory-backed store: "demand.json" in the
// store directory, one compact JSON object, so that tuning sees demand that
// spans restarts. The file is replaced whole (temporary file, sync, rename,
// directory sync), so a crash leaves the previous save or the new one. The
// reader takes only the expected shape, bounded by the file size, and a file
// it cannot use leaves the tracker as it was.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "rovel/collections/store/demand.h"

namespace rovel::collections {

inline constexpr std::string_view kDemandFile = "demand.json";
// The largest file written or read. Thousands of attributes and the full
// tuple table take well under a megabyte; a save that would be larger
// keeps the file it had.
inline constexpr std::size_t kDemandFileMax = std::size_t{16} << 20;

// The compact JSON of a record, keys in their fixed order; nothing when the
// text would pass kDemandFileMax. Names that are not valid UTF-8 (JSON
// cannot carry them unchanged) are left out.
[[nodiscard]] std::optional<std::string> encodeDemand(const persistedDemand& rec);
// The record of a file's bytes; nothing when they are not the file's shape
// (unknown keys are ignored). Does not check the version or save time.
[[nodiscard]] std::optional<persistedDemand> decodeDemand(std::string_view bytes);

// The half-life in nanoseconds a store's setting selects: 0 means 7 days;
// a negative setting gives 0, no decay.
[[nodiscard]] std::int64_t demandHalfLifeNanos(std::chrono::nanoseconds configured);

// Applies the decay that is due (a step only once it fades by 1% or more),
// snapshots t at now and replaces dir/demand.json. Failures are dropped: the
// previous file stays.
void saveDemandFile(base::Fs& fs, const std::string& dir, demandTracker& t, std::int64_t halfLifeNanos,
                    std::int64_t nowUnixNanos);
// Starts the decay clock at now and adds the saved demand of
// dir/demand.json, faded by the time since it was saved. A missing,
// unreadable or damaged file, another version or a zero save time restore
// nothing.
void loadDemandFile(base::Fs& fs, const std::string& dir, demandTracker& t, std::int64_t halfLifeNanos,
                    std::int64_t nowUnixNanos);

}  // namespace rovel::collections
